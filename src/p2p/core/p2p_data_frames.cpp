// Frames and payloads of a peer link: TCP framing and unframing, the
// keep-alive pattern, and the cipher's trailer byte.
#include <cstring>

#include "p2p/core/engine_registry.h"
#include "p2p/core/p2p_data_path.h"
#include "p2p/util/p2p_log.h"

namespace {

// Both keep-alive patterns that p2p_is_keepalive accepts are built around two of these bytes.
constexpr std::uint8_t kKeepaliveByte = 0xFF;

// Runs the frames of bytes[0, length) through deliver; returns the offset of
// what is left (length when nothing is).
std::size_t unframe_span(const std::uint8_t* bytes, std::size_t length, p2p_payload_fn deliver, void* user) {
  // Bytes ahead of the first marker are skipped. A frame whose header or body has not fully
  // arrived stops the loop with pos still on its marker, so the caller can keep it and retry once
  // more bytes come.
  std::size_t pos = 0;
  while (pos < length) {
    const void* marker = std::memchr(bytes + pos, P2P_FRAME_MARKER, length - pos);
    if (marker == nullptr) return length;  // no frame can start in these bytes
    pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(marker) - bytes);
    const std::size_t left = length - pos;
    if (left < P2P_FRAME_OVERHEAD) break;
    // The length is sent high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300 payload bytes.
    const std::size_t payload = static_cast<std::size_t>(bytes[pos + 1]) << 8 | bytes[pos + 2];
    if (left < payload + P2P_FRAME_OVERHEAD) break;
    // The closing marker confirms the length. Without it the payload is not delivered, yet pos
    // still moves past the whole claimed frame.
    if (bytes[pos + 3 + payload] == P2P_FRAME_MARKER) {
      p2p_logl(P2P_LOG_DETAIL, "rbytes = %d\n", static_cast<int>(payload));
      // The payload points into the buffer being scanned, so deliver must copy what it wants to
      // keep and must not change that buffer.
      deliver(bytes + pos + 3, payload, user);
    }
    pos += payload + P2P_FRAME_OVERHEAD;
  }
  return pos;
}

}  // namespace

// Accepts the bare two-byte pattern, or the same pattern laid out as a frame: zero, length 0x0002,
// the two 0xFF bytes, zero. The length is tested first, so no byte beyond the payload is read.
bool p2p_is_keepalive(const std::uint8_t* payload, std::size_t length) {
  if (length == 2) return payload[0] == kKeepaliveByte && payload[1] == kKeepaliveByte;
  if (length == 6)
    return payload[0] == 0 && payload[1] == 0 && payload[2] == 2 && payload[3] == kKeepaliveByte &&
           payload[4] == kKeepaliveByte && payload[5] == 0;
  return false;
}

// An oversized payload gives an empty vector, while an empty payload still gives a valid frame of
// header and closing marker.
std::vector<std::uint8_t> p2p_frame_wrap(const std::uint8_t* payload, std::size_t length) {
  if (length > P2P_FRAME_PAYLOAD_MAX) return {};
  std::vector<std::uint8_t> frame(length + P2P_FRAME_OVERHEAD);
  frame[0] = P2P_FRAME_MARKER;
  frame[1] = static_cast<std::uint8_t>(length >> 8);
  frame[2] = static_cast<std::uint8_t>(length & 0xFF);
  if (length > 0) std::memcpy(frame.data() + 3, payload, length);
  frame[length + 3] = P2P_FRAME_MARKER;
  return frame;
}

void p2p_unframe(std::vector<std::uint8_t>& partial, const std::uint8_t* bytes, std::size_t length,
                 p2p_payload_fn deliver, void* user) {
  // With nothing held over, the frames are read straight from the caller's bytes and only an
  // unfinished tail is copied. Otherwise the new bytes must join the old ones first, since a frame
  // may be split anywhere, even inside its length.
  if (partial.empty()) {
    const std::size_t rest = unframe_span(bytes, length, deliver, user);
    partial.assign(bytes + rest, bytes + length);
  } else {
    partial.insert(partial.end(), bytes, bytes + length);
    p2p_logl(P2P_LOG_DETAIL, "crbytes = %d\n", static_cast<int>(partial.size()));
    const std::size_t rest = unframe_span(partial.data(), partial.size(), deliver, user);
    partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(rest));
  }
  // What is left starts with a marker and is shorter than the longest frame;
  // anything else would be a fault here, and is dropped rather than kept.
  if (partial.size() >= P2P_PARTIAL_MAX) partial.clear();
}

// Joins the high half of the first byte with the low half of the last and subtracts the result
// from 1, modulo 256: 0x5A and 0xC3 give 0x53, then 0xAE.
std::uint8_t p2p_check_byte(std::uint8_t first, std::uint8_t last) {
  return static_cast<std::uint8_t>(1 - ((first & 0xF0) | (last & 0x0F)));
}

// The extra byte is the trailer; 0 means the input cannot be encrypted.
std::size_t p2p_link_payload_size(p2p_cipher* cipher, std::size_t length) {
  if (cipher == nullptr || length == 0 || length > P2P_FRAME_PAYLOAD_MAX) return 0;
  return static_cast<std::size_t>(cipher->output_size(static_cast<std::uint32_t>(length))) + 1;
}

std::size_t p2p_link_encrypt_into(p2p_cipher* cipher, int enc_type, const std::uint8_t* frame, std::size_t length,
                                  std::uint8_t* out, std::size_t room) {
  const std::size_t size = p2p_link_payload_size(cipher, length);
  if (size == 0 || room < size) return 0;
  // Holding back one byte keeps room for the trailer even when the cipher fills its whole output.
  const auto cipher_room = static_cast<std::uint32_t>(size - 1);
  const std::uint32_t written = cipher->encrypt(frame, static_cast<std::uint32_t>(length), out, cipher_room, cipher);
  if (written == 0 || written > cipher_room) return 0;
  std::uint8_t trailer = '0';
  if (enc_type == 3 || enc_type == 4) {
    trailer = p2p_check_byte(out[0], out[written - 1]);
  } else if (enc_type == 1) {
    // Tells the receiver how much the cipher added: 60 bytes that became 64 give '4'.
    trailer = static_cast<std::uint8_t>('0' + (written - length));
  }
  out[written] = trailer;
  return static_cast<std::size_t>(written) + 1;
}

std::vector<std::uint8_t> p2p_link_encrypt(p2p_cipher* cipher, int enc_type, const std::uint8_t* frame,
                                           std::size_t length) {
  std::vector<std::uint8_t> out(p2p_link_payload_size(cipher, length));
  // A failure returns 0, which leaves the vector empty.
  out.resize(p2p_link_encrypt_into(cipher, enc_type, frame, length, out.data(), out.size()));
  return out;
}

std::size_t p2p_link_decrypt_into(p2p_cipher* cipher, int enc_type, const std::uint8_t* payload, std::size_t length,
                                  std::uint8_t* out, std::size_t room) {
  // The shortest payload is one cipher byte and the trailer. The room must hold all the cipher
  // bytes, because padding is removed only after decryption.
  if (cipher == nullptr || length < 2 || room < length - 1) return 0;
  const std::size_t data = length - 1;
  const std::uint8_t trailer = payload[data];
  std::size_t pad = 0;
  if (enc_type == 3 || enc_type == 4) {
    // Computed over the encrypted bytes, as on the sending side, so a mismatch is dropped before
    // the cipher runs.
    if (trailer != p2p_check_byte(payload[0], payload[data - 1])) {
      p2p_logl(P2P_LOG_DETAIL, "\nIncoming data has not been encripted!\n");
      return 0;
    }
  } else if (enc_type == 1) {
    if (trailer < '0' || trailer > '7') return 0;
    pad = static_cast<std::size_t>(trailer - '0');
    if (pad > data) return 0;
  }
  const std::uint32_t got = cipher->decrypt(payload, static_cast<std::uint32_t>(data), out,
                                            static_cast<std::uint32_t>(data), cipher);
  // Requiring more than pad bytes keeps the subtraction from wrapping and leaves 0 to mean
  // failure. With 64 bytes decrypted and trailer '4', 60 remain.
  if (got == 0 || got > data || got <= pad) return 0;
  return got - pad;
}

bool p2p_link_decrypt(p2p_cipher* cipher, int enc_type, const std::uint8_t* payload, std::size_t length,
                      std::vector<std::uint8_t>* out) {
  // This overwrites out before the payload is read, so the payload must not lie inside it.
  out->assign(length < 2 ? 0 : length - 1, 0);
  out->resize(p2p_link_decrypt_into(cipher, enc_type, payload, length, out->data(), out->size()));
  return !out->empty();
}

// The send engine is keyed with this end's session key and the receive engine with the peer's,
// both opened by the hello exchange. While the engine is null the result is empty. No lock is
// taken here, so the keys must not be released during the call.
std::vector<std::uint8_t> p2pconn_encrypt(p2pconn* record, const std::uint8_t* frame, std::size_t length) {
  return p2p_link_encrypt(record->send_engine, record->enc_type, frame, length);
}

std::size_t p2pconn_encrypt_into(p2pconn* record, const std::uint8_t* frame, std::size_t length, std::uint8_t* out,
                                 std::size_t room) {
  return p2p_link_encrypt_into(record->send_engine, record->enc_type, frame, length, out, room);
}

bool p2pconn_decrypt(p2pconn* record, const std::uint8_t* payload, std::size_t length,
                     std::vector<std::uint8_t>* out) {
  return p2p_link_decrypt(record->recv_engine, record->enc_type, payload, length, out);
}

std::size_t p2pconn_decrypt_into(p2pconn* record, const std::uint8_t* payload, std::size_t length, std::uint8_t* out,
                                 std::size_t room) {
  return p2p_link_decrypt_into(record->recv_engine, record->enc_type, payload, length, out, room);
}
