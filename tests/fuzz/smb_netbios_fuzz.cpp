// NetBIOS session framing as a server sends it: any byte stream, read frame by
// frame (keep-alives skipped) until it ends, each message then read as an SMB
// reply header. Input: the raw stream.
#include <cstring>
#include <stdexcept>

#include "smb/netbios.h"
#include "smb/smb_error.h"
#include "smb/smb_message.h"
#include "fuzz/support/fuzz_target.h"

using namespace com_tobrant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::size_t position = 0;
  auto readExactly = [&](uint8_t* out, std::size_t count) {
    if (count > size - position) throw std::runtime_error("end of stream");
    std::memcpy(out, data + position, count);
    position += count;
  };
  for (int messages = 0; messages < 64; ++messages) {
    Buffer message;
    const std::size_t before = position;
    try {
      readSessionMessage(readExactly, message);
    } catch (const SMBError&) {
      break;
    } catch (const std::runtime_error&) {
      break;
    }
    // A message is made of bytes that arrived, after its 4-byte header.
    HALVIO_FUZZ_CHECK(position - before >= message.size() + 4);
    HALVIO_FUZZ_CHECK(message.empty() || std::memcmp(message.data(), data + position - message.size(),
                                                      message.size()) == 0);
    SMBResponse reply(message.size() > 4 ? message[4] : 0);
    try {
      reply.parse(message);
    } catch (const SMBError&) {
    } catch (const SMBComLockingCommand&) {
    }
  }
  return 0;
}
