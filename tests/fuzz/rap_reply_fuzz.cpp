// The RAP NetShareEnum reply (\PIPE\LANMAN), read by Lanman::enumerateShares
// from one TRANSACTION reply made of the input. Input: the parameter count (2
// bytes, little-endian), the parameter bytes, then the data bytes.
#include <exception>
#include <vector>

#include "smb/lanman.h"
#include "smb/smb_file_info.h"
#include "smb/smb_message.h"
#include "fuzz/support/fuzz_target.h"
#include "fuzz/support/smb_stream.h"

using namespace com_tobrant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t paramCount = data[0] | std::size_t(data[1]) << 8;
  if (paramCount > size - 2) paramCount = size - 2;
  const std::vector<uint8_t> params(data + 2, data + 2 + paramCount);
  const std::vector<uint8_t> bytes(data + 2 + paramCount, data + size);
  halvio::fuzz::serveConnectionsFrom(
      halvio::fuzz::netbiosStream({halvio::fuzz::transactionReply(command::kTransaction, params, bytes)}));
  std::vector<SMBShare> shares;
  try {
    Lanman("10.0.0.2", "user", "secret").enumerateShares(shares);
  } catch (const std::exception& e) {
    halvio::fuzz::noteRefusal(e);
    return 0;
  }
  // A share record takes 20 bytes of data; names are path components.
  HALVIO_FUZZ_CHECK(shares.size() * 20 <= bytes.size());
  for (const SMBShare& share : shares) HALVIO_FUZZ_CHECK(isAcceptableEntryName(share.name()));
  return 0;
}
