// The DCE/RPC NetShareEnumAll reply of the srvsvc pipe, as SrvSvc reads it:
// its fragments joined, then the shares of the stub. Input: the whole reply,
// one fragment or several back to back (headers included).
#include <stdexcept>
#include <vector>

#include "smb/smb_file_info.h"
#include "smb/srvsvc.h"
#include "fuzz/support/fuzz_target.h"

using namespace com_tobrant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<uint8_t> reply(data, data + size);
  std::vector<SMBShare> shares;
  try {
    shares = SrvSvc::parseNetShareEnumAllReply(reply);
  } catch (const std::runtime_error& e) {
    halvio::fuzz::noteRefusal(e);
    return 0;
  }
  // Every share costs the reply at least 12 bytes; names are path components.
  HALVIO_FUZZ_CHECK(shares.size() * 12 <= size);
  for (const SMBShare& share : shares) HALVIO_FUZZ_CHECK(isAcceptableEntryName(share.name()));
  return 0;
}
