#include "p2p/util/secure_wipe.h"

#include <openssl/crypto.h>

void secure_wipe(std::string& text) {
  // The whole capacity: an earlier, longer content may still sit behind size().
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}
