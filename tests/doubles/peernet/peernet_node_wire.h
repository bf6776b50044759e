#pragma once

// The far-end node's wire code for a peer link, written from the wire format:
//
// Frame on a TCP link: marker 0x00, payload length L (2 bytes, big-endian),
// L payload bytes, marker 0x00. A UDP datagram is one payload, unframed.
// Keep-alive (and data-check probe) payload: FF FF; on TCP 00 00 02 FF FF 00.
// Encrypted payload: the cipher's output for the frame, then one trailer
// byte: ciphers 3 and 4 a check byte (1 - ((first output byte & 0xF0) |
// (last output byte & 0x0F))) mod 256; cipher 1 the ASCII digit of the
// padding count; cipher 2 a byte nobody reads. Payloads of 3 bytes or less
// travel in plain.
// Hello line: "username", "peer", "peer_mac", "enc_key" (the wrapped session
// key in lower-case hex) as a form line ended by "\n".

#include <cstddef>
#include <cstdint>
#include <string>

#include "doubles/peernet/peernet_node_cipher.h"

namespace halvio::test {

extern const std::string kPeernetKeepAlive;  // FF FF

// The default wrapping key every node shares (32 bytes).
std::string peernetDefaultWrappingKey();

std::string peernetHex(const std::string& bytes);
// Two lower- or upper-case digits per byte; an odd last digit is ignored.
// False on any other character.
bool peernetUnhex(const std::string& text, std::string& bytes);

// One TCP frame around payload (at most 65535 bytes).
std::string peernetFrame(const std::string& payload);
// The keep-alive pattern, bare or framed.
bool peernetIsKeepAlive(const std::string& payload);

// Splits a TCP byte stream into payloads. Bytes before a marker are dropped;
// a frame whose closing marker is wrong is skipped whole; an incomplete frame
// waits for more bytes (never more than 65539 are held).
class PeernetUnframer {
 public:
  void feed(const char* bytes, std::size_t n);
  // The next whole payload; false when none is complete yet.
  bool next(std::string& payload);
  std::size_t held() const { return buffer_.size() - at_; }
  std::uint64_t bytesDropped() const { return dropped_; }
  std::uint64_t framesSkipped() const { return skipped_; }

 private:
  std::string buffer_;
  std::size_t at_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t skipped_ = 0;
};

std::uint8_t peernetCheckByte(std::uint8_t first, std::uint8_t last);
// The encrypted payload of a frame (empty frame: empty payload).
std::string peernetSeal(PeernetNodeCipher& cipher, const std::string& frame);
// The frame of an encrypted payload; false when the trailer does not fit
// (check byte, padding digit '0'..'7' not longer than the data) or the
// cipher cannot decrypt it.
bool peernetOpen(PeernetNodeCipher& cipher, const std::string& payload, std::string& frame);

// A session key wrapped with the shared key by cipher id, and back. unwrap
// fails (false) when the result is shorter than the cipher's key length.
std::string peernetWrapKey(int id, const std::string& wrapping_key, const std::string& key);
bool peernetUnwrapKey(int id, const std::string& wrapping_key, const std::string& wrapped, std::string& key);

struct PeernetHello {
  std::string username;
  std::string peer;
  std::string peer_mac;  // "" when absent
  std::string enc_key;   // hex text, "" when absent
};
std::string peernetHelloLine(const PeernetHello& hello);
// Parses the first line; false without "username".
bool peernetParseHello(const std::string& text, PeernetHello& hello);

}  // namespace halvio::test
