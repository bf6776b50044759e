#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "p2p/util/list.h"

// The core's HTTP POST: a form-encoded request written on a socket the caller
// keeps open (and serialises), and the reply read back.
//
// The request, byte for byte:
//   "POST " path " HTTP/1.1" CRLF "Host: " host CRLF
//   "User-Agent: MirelNetworks" CRLF
//   "Content-type: application/x-www-form-urlencoded" CRLF
//   "Content-Length: " decimal length CRLF CRLF body
//
// The reply's status line is not examined (a 500 with a body is a success
// here). The field lines are read by halvio::HttpFieldBlock (folds joined;
// white space before a colon or a control byte in a value makes the reply
// invalid); a field with an empty value is not listed. Header names are
// compared without regard to case. The body is read by
// "Content-Length", by chunks ("Transfer-Encoding: chunked", trailer and final
// line end consumed, so a kept-open socket stays in step), up to the close when
// the reply says "Connection: close", and otherwise is the next line. Limits: a
// line of SOCK_LINE_MAX bytes, HTTP_MAX_HEADER_BYTES of header, a body of
// HTTP_MAX_BODY bytes; a reply past them fails.
//
// Status: positive on success; 0 when the peer closed the connection before
// its reply was whole (inside the head, before the announced length or before
// the last chunk: such a reply is no reply); -1 on an error (also a
// malformed or oversized reply); -2 (SOCK_TIMEOUT) when timeout_ms passed
// before the reply was whole; -3 (SOCK_STOPPED) when a stop ended it.
// timeout_ms bounds the whole exchange: the request's send and the reply's
// head and body together (a peer that sends a byte a second fails at it like
// a silent one), inside whatever sock_exchange_scope the caller runs it in
// (its deadline and its stops, the program's stop switch among them, end it
// too, within 100 ms).
//
// Out values are handed over only on success: *headers becomes a new list of
// kv_pair records {name, value} in reply order (free it with kv_clear and
// list_free), *body the body. Either may be null.

constexpr std::size_t HTTP_MAX_HEADER_BYTES = 64 * 1024;
constexpr std::size_t HTTP_MAX_BODY = 8 * 1024 * 1024;

enum http_post_mode : int { HTTP_POST_STREAM = 0, HTTP_POST_DATAGRAM = 1 };

// On a stream socket.
int http_post(int sock, const char* host, const char* path, std::string_view body, int timeout_ms,
              p2p_list** headers, std::string* reply_body);
// On a datagram socket: the request goes as one datagram to the address and
// the answer is one datagram (at most 2999 bytes), handed out as the body; no
// headers are parsed.
int http_post_to(int sock, const char* host, const char* path, std::string_view body,
                 const sockaddr* address, socklen_t address_length, int timeout_ms, p2p_list** headers,
                 std::string* reply_body);
// The common body of both.
int http_post_ex(int sock, int mode, const char* host, const char* path, std::string_view body,
                 const sockaddr* address, socklen_t address_length, int timeout_ms, p2p_list** headers,
                 std::string* reply_body);

// The request text as written (exposed for tests).
std::string http_post_request(const char* host, const char* path, std::string_view body);

// Reads a reply (header block and body) from sock as http_post does after
// sending. Exposed for the fuzz target and tests.
int http_read_reply(int sock, int timeout_ms, p2p_list** headers, std::string* reply_body);
