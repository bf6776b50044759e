// One SMB reply message read by the reply class of its command (the byte after
// the protocol marker), as SMBResponse::parse does for every request the
// client sends. Input: the message from its SMB header on.
#include <memory>

#include "smb/close.h"
#include "smb/delete.h"
#include "smb/logoff.h"
#include "smb/negotiate.h"
#include "smb/nt_create.h"
#include "smb/read.h"
#include "smb/rename.h"
#include "smb/session_setup.h"
#include "smb/smb_error.h"
#include "smb/smb_transaction.h"
#include "smb/tree_connect.h"
#include "smb/tree_disconnect.h"
#include "smb/write.h"
#include "fuzz/support/fuzz_target.h"

using namespace com_tobrant;

namespace {

std::unique_ptr<SMBResponse> replyFor(uint8_t code) {
  switch (code) {
    case command::kNegotiate: return std::make_unique<SMBNegotiateProtocolResponse>(code);
    case command::kSessionSetupAndX: return std::make_unique<SMBSessionSetupResponse>(code);
    case command::kTreeConnectAndX: return std::make_unique<SMBTreeConnectResponse>(code);
    case command::kNtCreateAndX: return std::make_unique<SMBNTCreateResponse>(code);
    case command::kReadAndX: return std::make_unique<SMBReadResponse>(code);
    case command::kWriteAndX: return std::make_unique<SMBWriteResponse>(code);
    case command::kClose: return std::make_unique<SMBCloseResponse>(code);
    case command::kDelete: return std::make_unique<SMBDeleteResponse>(code);
    case command::kDeleteDirectory: return std::make_unique<SMBDeleteDirectoryResponse>(code);
    case command::kRename: return std::make_unique<SMBRenameResponse>(code);
    case command::kLogoffAndX: return std::make_unique<SMBLogoffResponse>(code);
    case command::kTreeDisconnect: return std::make_unique<SMBTreeDisconnectResponse>(code);
    case command::kTransaction:
    case command::kTransaction2: return std::make_unique<SMBTransactionResponse>(code);
    default: return std::make_unique<SMBResponse>(code);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Buffer message(data, data + size);
  std::unique_ptr<SMBResponse> reply = replyFor(size > 4 ? data[4] : 0);
  try {
    reply->parse(message);
  } catch (const SMBError& e) {
    halvio::fuzz::noteRefusal(e);
    return 0;
  } catch (const SMBComLockingCommand&) {
    return 0;
  }
  // What a reply keeps comes from the message: no field may be larger.
  if (auto* read = dynamic_cast<SMBReadResponse*>(reply.get())) HALVIO_FUZZ_CHECK(read->data.size() <= size);
  if (auto* trans = dynamic_cast<SMBTransactionResponse*>(reply.get())) {
    HALVIO_FUZZ_CHECK(trans->params.size() + trans->data.size() <= 2 * size);
  }
  if (auto* setup = dynamic_cast<SMBSessionSetupResponse*>(reply.get())) {
    HALVIO_FUZZ_CHECK(setup->securityBlob.size() <= size);
  }
  if (auto* negotiate = dynamic_cast<SMBNegotiateProtocolResponse*>(reply.get())) {
    HALVIO_FUZZ_CHECK(negotiate->securityBlob.size() <= size);
  }
  return 0;
}
