// The NTLMSSP CHALLENGE a server puts in its SESSION_SETUP_ANDX reply: read,
// then answered with an AUTHENTICATE whose every security buffer must lie
// inside it. Input: the security blob.
#include "smb/ntlm.h"
#include "fuzz/support/fuzz_target.h"

using namespace com_tobrant::security;

namespace {

uint32_t u32At(const Bytes& b, std::size_t pos) {
  return uint32_t(b[pos]) | uint32_t(b[pos + 1]) << 8 | uint32_t(b[pos + 2]) << 16 | uint32_t(b[pos + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Bytes blob(data, data + size);
  ChallengeMessage challenge;
  try {
    challenge = parseChallengeMessage(blob);
  } catch (const security_exception&) {
    return 0;
  }
  HALVIO_FUZZ_CHECK(challenge.targetInfo.size() <= size);

  Bytes out;
  const Challenge lm{1, 2, 3, 4, 5, 6, 7, 8};
  const Challenge nt{8, 7, 6, 5, 4, 3, 2, 1};
  try {
    buildAuthenticateMessage(out, blob, lm, nt, "DOMAIN", "workstation", L"user", L"secret", 0x01D0000000000000ULL);
  } catch (const security_exception&) {
    return 0;
  }
  // Signature, type 3, six security buffers, flags; each buffer inside.
  HALVIO_FUZZ_CHECK(out.size() >= 64 && u32At(out, 8) == 3);
  for (std::size_t field = 0; field < 6; ++field) {
    const std::size_t at = 12 + field * 8;
    const std::size_t length = uint16_t(out[at] | out[at + 1] << 8);
    const std::size_t offset = u32At(out, at + 4);
    HALVIO_FUZZ_CHECK(length == 0 || (offset <= out.size() && length <= out.size() - offset));
  }
  return 0;
}
