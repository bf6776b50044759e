#pragma once

#include <cstdint>

// NT status codes the client and its callers compare with SMBError::code().
namespace com_tobrant::status {

constexpr uint32_t kSuccess = 0x00000000;
constexpr uint32_t kBufferOverflow = 0x80000005;  // a warning: more data follows
constexpr uint32_t kBadUid = 0x005B0002;  // DOS class ERRSRV, code ERRbaduid
constexpr uint32_t kDosUnknownLevel = 0x007C0001;  // DOS class ERRDOS, code ERRunknownlevel
constexpr uint32_t kDosBadFunction = 0x00010001;  // DOS class ERRDOS, code ERRbadfunc
constexpr uint32_t kNotImplemented = 0xC0000002;
constexpr uint32_t kInvalidInfoClass = 0xC0000003;
constexpr uint32_t kInvalidHandle = 0xC0000008;
constexpr uint32_t kInvalidParameter = 0xC000000D;
constexpr uint32_t kNoSuchFile = 0xC000000F;
constexpr uint32_t kMoreProcessingRequired = 0xC0000016;
constexpr uint32_t kNoMemory = 0xC0000017;  // the server lacks memory for the request
constexpr uint32_t kAccessDenied = 0xC0000022;
constexpr uint32_t kObjectNameInvalid = 0xC0000033;
constexpr uint32_t kObjectNameNotFound = 0xC0000034;
constexpr uint32_t kObjectNameCollision = 0xC0000035;
constexpr uint32_t kObjectPathNotFound = 0xC000003A;
constexpr uint32_t kSharingViolation = 0xC0000043;
constexpr uint32_t kLockConflict = 0xC0000054;
constexpr uint32_t kLogonFailure = 0xC000006D;
constexpr uint32_t kAccountDisabled = 0xC0000072;
constexpr uint32_t kDiskFull = 0xC000007F;
constexpr uint32_t kNotSupported = 0xC00000BB;
constexpr uint32_t kNetworkBusy = 0xC00000BF;
constexpr uint32_t kInvalidTid = 0xC00000C9;
constexpr uint32_t kBadNetworkName = 0xC00000CC;
constexpr uint32_t kInvalidLevel = 0xC0000148;
constexpr uint32_t kNotFound = 0xC0000225;

}  // namespace com_tobrant::status
