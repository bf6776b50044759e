/*
 * Turns payloads into the bytes of a peer link and back, with writers matched by readers: frame
 * and unframer for a TCP stream, seal and open for encrypted payloads, wrap and unwrap for session
 * keys, hello line and its parser. Incoming stream bytes go through feed(), then next() is
 * repeated until it returns false. Seal and open work on the caller's cipher instance, so with
 * cipher 2 they must be called in the order the payloads travel; wrapping and unwrapping make a
 * new instance for each call.
 */
#include "doubles/peernet/peernet_node_wire.h"

#include "doubles/peernet/peernet_fields.h"

namespace halvio::test {

const std::string kPeernetKeepAlive("\xff\xff", 2);

namespace {

// The explicit length matters: the literal starts with a zero byte, so without it the string would
// come out empty.
const std::string kNodeFramedKeepAlive("\x00\x00\x02\xff\xff\x00", 6);

int nodeHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string peernetDefaultWrappingKey() {
  std::string key;
  peernetUnhex("2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe", key);
  return key;
}

std::string peernetHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// On failure, bytes keeps what was decoded before the bad pair: "12zz" returns false and leaves
// 0x12.
bool peernetUnhex(const std::string& text, std::string& bytes) {
  bytes.clear();
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = nodeHexDigit(text[i]), low = nodeHexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high << 4 | low);
  }
  return true;
}

std::string peernetFrame(const std::string& payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  out += '\0';
  out += static_cast<char>(payload.size() >> 8 & 0xff);
  out += static_cast<char>(payload.size() & 0xff);
  out += payload;
  out += '\0';
  return out;
}

bool peernetIsKeepAlive(const std::string& payload) { return payload == kPeernetKeepAlive || payload == kNodeFramedKeepAlive; }

void PeernetUnframer::feed(const char* bytes, std::size_t n) {
  if (at_ > 0) {
    buffer_.erase(0, at_);
    at_ = 0;
  }
  buffer_.append(bytes, n);
}

bool PeernetUnframer::next(std::string& payload) {
  for (;;) {
    const std::size_t marker = buffer_.find('\0', at_);
    if (marker == std::string::npos) {
      dropped_ += buffer_.size() - at_;
      at_ = buffer_.size();
      return false;
    }
    // Moving at_ to the marker at once keeps bytes already counted as dropped from being counted
    // again when an incomplete frame is retried.
    dropped_ += marker - at_;
    at_ = marker;
    if (buffer_.size() - at_ < 4) return false;
    const std::size_t length = static_cast<unsigned char>(buffer_[at_ + 1]) << 8 |
                               static_cast<unsigned char>(buffer_[at_ + 2]);
    if (buffer_.size() - at_ < length + 4) return false;
    // The closing marker follows the opening one, two length bytes and the payload: 00 00 02 FF FF
    // 00 has length 2, closes at offset 5 and moves at_ on by 6. With a wrong closing byte the
    // same distance is skipped, without looking for a marker inside.
    const bool closed = buffer_[at_ + length + 3] == '\0';
    if (closed) payload.assign(buffer_, at_ + 3, length);
    at_ += length + 4;
    if (closed) return true;
    ++skipped_;
  }
}

// The subtraction runs in int and the cast brings it back to mod 256: first 0xA7 and last 0x3C
// give 0xAC, and 1 - 172 = -171 becomes 0x55.
std::uint8_t peernetCheckByte(std::uint8_t first, std::uint8_t last) {
  return static_cast<std::uint8_t>(1 - ((first & 0xF0) | (last & 0x0F)));
}

std::string peernetSeal(PeernetNodeCipher& cipher, const std::string& frame) {
  if (frame.empty()) return {};
  std::string out = cipher.encrypt(frame);
  switch (cipher.id()) {
    // A 13-byte frame becomes 16 bytes, so the trailer is '3' and peernetOpen cuts 3 bytes off
    // again.
    case 1: out += static_cast<char>('0' + (out.size() - frame.size())); break;
    case 3:
    case 4:
      out += static_cast<char>(peernetCheckByte(static_cast<std::uint8_t>(out.front()), static_cast<std::uint8_t>(out.back())));
      break;
    default: out += '0'; break;
  }
  return out;
}

bool peernetOpen(PeernetNodeCipher& cipher, const std::string& payload, std::string& frame) {
  if (payload.size() < 2) return false;
  const std::size_t data = payload.size() - 1;
  const auto trailer = static_cast<std::uint8_t>(payload.back());
  std::size_t pad = 0;
  if (cipher.id() == 3 || cipher.id() == 4) {
    const auto first = static_cast<std::uint8_t>(payload.front());
    const auto last = static_cast<std::uint8_t>(payload[data - 1]);
    if (trailer != peernetCheckByte(first, last)) return false;
  } else if (cipher.id() == 1) {
    if (trailer < '0' || trailer > '7') return false;
    pad = trailer - '0';
    if (pad >= data) return false;
  }
  frame = cipher.decrypt(payload.substr(0, data));
  // A failed decrypt comes back empty, which this length test turns into false.
  if (frame.size() != data) return false;
  frame.resize(data - pad);
  return true;
}

std::string peernetWrapKey(int id, const std::string& wrapping_key, const std::string& key) {
  auto cipher = PeernetNodeCipher::make(id, wrapping_key);
  return cipher ? cipher->encrypt(key) : std::string();
}

bool peernetUnwrapKey(int id, const std::string& wrapping_key, const std::string& wrapped, std::string& key) {
  auto cipher = PeernetNodeCipher::make(id, wrapping_key);
  if (!cipher) return false;
  key = cipher->decrypt(wrapped);
  if (key.size() < PeernetNodeCipher::keyLength(id)) return false;
  key.resize(PeernetNodeCipher::keyLength(id));
  return true;
}

std::string peernetHelloLine(const PeernetHello& hello) {
  std::vector<std::pair<std::string, std::string>> pairs{{"username", hello.username}, {"peer", hello.peer}};
  if (!hello.peer_mac.empty()) pairs.emplace_back("peer_mac", hello.peer_mac);
  if (!hello.enc_key.empty()) pairs.emplace_back("enc_key", hello.enc_key);
  return peernetEncode(pairs) + "\n";
}

bool peernetParseHello(const std::string& text, PeernetHello& hello) {
  const PeernetFields fields = peernetDecode(text);
  auto get = [&](const char* key) {
    auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
  };
  if (fields.count("username") == 0) return false;
  hello.username = get("username");
  hello.peer = get("peer");
  hello.peer_mac = get("peer_mac");
  hello.enc_key = get("enc_key");
  return true;
}

}  // namespace halvio::test
