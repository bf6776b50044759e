#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "p2p/core/p2p_conn.h"

// The data path of a peer link: what runs on a socket joined to the peer once
// the connect or accept thread has it.
//
//   hello     each end sends one line of key/value pairs ("username", "peer",
//             "peer_mac", "enc_key": its session key wrapped with the shared
//             wrapping key, in hexadecimal) and reads the other's
//   service   data check (probes), the route into the packet router, the
//             connected message to the control server, then keep-alives
//   frames    TCP: 0x00, length (2 bytes, big-endian), payload, 0x00;
//             UDP: one payload per datagram
//   payload   a frame of the virtual network, the keep-alive pattern FF FF,
//             or the cipher's output plus one trailer byte
//
// The link has no integrity protection beyond the trailer's check byte: the
// ciphers run in CFB mode without a MAC, as the far end speaks it.
//
// Threads: the hello exchange and the bringing into service run on the
// record's link thread; p2pconn_send on the router's read thread (and the
// link thread for probes and keep-alives), serialised by send_lock;
// p2pconn_receive on the route's thread, the link's only reader once the
// route exists.

// Wire values.
inline constexpr std::uint8_t P2P_FRAME_MARKER = 0x00;
inline constexpr std::size_t P2P_FRAME_OVERHEAD = 4;           // marker, length, closing marker
inline constexpr std::size_t P2P_FRAME_PAYLOAD_MAX = 0xFFFF;   // the 16-bit length
inline constexpr std::size_t P2P_PARTIAL_MAX = P2P_FRAME_PAYLOAD_MAX + P2P_FRAME_OVERHEAD;
inline constexpr std::size_t P2P_LINK_READ_MAX = 3000;         // one read of the link
inline constexpr std::size_t P2P_HELLO_LINE_MAX = 2999;        // a hello line, line end included
inline constexpr std::size_t P2P_SMALL_PAYLOAD = 3;            // payloads this short skip the cipher

// The keep-alive (and probe) pattern, bare (2 bytes) or framed (6 bytes).
bool p2p_is_keepalive(const std::uint8_t* payload, std::size_t length);
// A TCP frame around the payload; empty when it is longer than 65535 bytes.
std::vector<std::uint8_t> p2p_frame_wrap(const std::uint8_t* payload, std::size_t length);

// Takes the bytes of one TCP read: the partial frame of the previous reads
// goes in front, every complete frame found is handed to deliver, and what
// is left becomes the new partial frame. Bytes before a marker are dropped,
// and so are bytes in which no marker is left; a frame whose closing marker
// is wrong is skipped whole. The partial frame never exceeds P2P_PARTIAL_MAX.
using p2p_payload_fn = void (*)(const std::uint8_t* payload, std::size_t length, void* user);
void p2p_unframe(std::vector<std::uint8_t>& partial, const std::uint8_t* bytes, std::size_t length,
                 p2p_payload_fn deliver, void* user);

// One payload through the cipher (id 1 to 4) and its trailer byte, and back.
// Encrypting gives the cipher's output plus the trailer (empty for 0 bytes or
// when the cipher fails). Decrypting gives the frame, or false (out empty)
// when the payload must be dropped: a check byte that does not match (3, 4),
// a padding digit outside '0'..'7' or longer than the data (1), or a cipher
// that yields nothing.
std::vector<std::uint8_t> p2p_link_encrypt(p2p_cipher* cipher, int enc_type, const std::uint8_t* frame,
                                           std::size_t length);
bool p2p_link_decrypt(p2p_cipher* cipher, int enc_type, const std::uint8_t* payload, std::size_t length,
                      std::vector<std::uint8_t>* out);
// The same into out (room: at least length - 1 bytes, the most a frame can
// be): the frame's length, or 0 when it must be dropped (or room is short).
std::size_t p2p_link_decrypt_into(p2p_cipher* cipher, int enc_type, const std::uint8_t* payload, std::size_t length,
                                  std::uint8_t* out, std::size_t room);
// The room an encrypted payload of a frame of length bytes needs (0 when
// there is no cipher or nothing to encrypt), and the encryption into out:
// the payload's length, or 0 when it did not fit or the cipher failed.
std::size_t p2p_link_payload_size(p2p_cipher* cipher, std::size_t length);
std::size_t p2p_link_encrypt_into(p2p_cipher* cipher, int enc_type, const std::uint8_t* frame, std::size_t length,
                                  std::uint8_t* out, std::size_t room);
// The check byte of ciphers 3 and 4 for output bytes first .. last.
std::uint8_t p2p_check_byte(std::uint8_t first, std::uint8_t last);

// With the record's send_engine / recv_engine and enc_type.
std::vector<std::uint8_t> p2pconn_encrypt(p2pconn* record, const std::uint8_t* frame, std::size_t length);
std::size_t p2pconn_encrypt_into(p2pconn* record, const std::uint8_t* frame, std::size_t length, std::uint8_t* out,
                                 std::size_t room);
bool p2pconn_decrypt(p2pconn* record, const std::uint8_t* payload, std::size_t length,
                     std::vector<std::uint8_t>* out);
std::size_t p2pconn_decrypt_into(p2pconn* record, const std::uint8_t* payload, std::size_t length, std::uint8_t* out,
                                 std::size_t room);

// Makes this end's session key when the server chose a cipher (enc_state
// above 1): the wrapping cipher keyed with the shared wrapping key, key_len
// random bytes (OpenSSL's generator), their wrapped form; enc_state 3. An
// unknown cipher leaves the record without a key. False when no key could be
// made for a known cipher (the record then has an error). The caller holds
// status_lock or owns the record.
bool p2pconn_make_session_key(p2pconn* record);

// This end's hello line for the record, line feed included.
std::string p2pconn_hello_line(p2pconn* record);
// Reads the peer's hello line into the record: "username" must name the
// record's peer (letter case aside); "peer_mac" is kept; with a session key
// of our own, the peer's "enc_key" is unwrapped into peer_key (enc_state 4).
// False when the line is unusable.
bool p2pconn_hello_parse(p2pconn* record, const std::string& line);
// The hello exchange on sock for the record, as the connecting side (link
// role 0: sends first) or the accepting side (1: reads first), over P2P_TCP or
// P2P_UDP. The peer's line is read up to its line end: within the hello
// time-out at the accepting end of a direct TCP link; elsewhere for as long as
// the record's try waits (until it fails or closes, or the session stops).
// On success, when both keys exist, the link's ciphers are made and
// enc_active is set. The signature is the context's link seam; owner unused.
bool p2pconn_hello(p2pconn* record, int sock, int link_role, int transport, const char* peer_addr, int peer_port,
                   void* owner);

// Brings the link into service and keeps it alive until the record fails or
// closes (statuses 12 to 16, data check, route, connected message,
// keep-alives). Runs on the link thread; owner unused.
void p2pconn_in_service(p2pconn* record, void* owner);

// The route's send function: one payload to the peer (encrypted when the link
// is, framed on TCP) in one write under send_lock. Returns the bytes written,
// or -1 (the payload is dropped).
int p2pconn_send(const std::uint8_t* payload, int length, void* record);
// The route's batch sender: the frames of one pass of the router's read
// thread, each as p2pconn_send would send it, in one write on TCP (one
// sendmmsg on UDP) under send_lock. Returns how many were sent; a frame that
// cannot be sent is dropped (logged).
int p2pconn_send_batch(const std::uint8_t* const* frames, const int* lengths, int count, void* record);
// The route's receive function: one read of what the link has waiting (up to
// 64 KiB on TCP, up to 32 datagrams on UDP; waiting at most about 100 ms for
// the first byte), delivered frame by frame. A read that finds the link
// closed pauses 100 ms.
void p2pconn_receive(void* record);
// One payload from the peer: resets idle_recv_ms; keep-alives end here;
// others are decrypted when the link is encrypted and handed to the route.
void p2pconn_deliver(p2pconn* record, const std::uint8_t* payload, std::size_t length);

// Sends the keep-alive pattern through p2pconn_send.
bool p2pconn_send_probe(p2pconn* record);
// Waits up to time_ms for the peer's probe on the record's socket. Other
// payloads go to p2pconn_deliver. With from, only a probe from an address the
// server announced for the peer counts, and its sender is stored there.
// *spent_ms (when given) gets the time waited. True when a probe came.
bool p2pconn_wait_probe(p2pconn* record, sockaddr_in* from, int time_ms, int* spent_ms);

// The link's part of releasing a record, once its link threads are joined:
// removes the route (joining its thread) first, then closes the three cipher
// instances and wipes the keys.
void p2pconn_release_link(p2pconn* record);
// Closes the record's three ciphers and wipes its keys (enc_active cleared).
void p2pconn_release_keys(p2pconn* record);

// Installs the data path as the context's link seam.
void p2p_data_path_install(p2p_context* context);
