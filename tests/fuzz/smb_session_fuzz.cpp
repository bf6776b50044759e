// Connecting as a server answers it: NEGOTIATE, SESSION_SETUP_ANDX (with the
// NTLMSSP CHALLENGE read and the AUTHENTICATE built from it, or the
// challenge/response form), TREE_CONNECT_ANDX, then the disconnect (TREE_DISCONNECT,
// LOGOFF_ANDX). Input: the server's replies, one after another, each from its
// SMB header on (see splitSmbMessages).
#include <exception>

#include "fuzz/support/fuzz_target.h"
#include "fuzz/support/smb_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace halvio::fuzz;
  StreamConnection connection("smb://DOMAIN%5Cuser:secret@10.0.0.2/share",
                              netbiosStream(splitSmbMessages(data, size)), false);
  try {
    connection.connect();
  } catch (const std::exception& e) {
    halvio::fuzz::noteRefusal(e);
    // A failed connect leaves no session behind.
    HALVIO_FUZZ_CHECK(connection.tid() == 0);
    return 0;
  }
  try {
    connection.disconnect();
  } catch (const std::exception&) {
  }
  return 0;
}
