#pragma once

// Small socket helpers shared by the peer-network doubles (control server,
// relay, scripted device). Plain POSIX calls on loopback; nothing here comes
// from the client's code.

#include <netinet/in.h>

#include <string>

namespace halvio::test::peernet {

// Writes every byte (MSG_NOSIGNAL); false when the peer went.
bool writeAll(int fd, const std::string& bytes);
// What a datagram socket of the doubles asks for each way (the kernel gives
// at most net.core.rmem_max / wmem_max).
constexpr int kDatagramRoom = 4 * 1024 * 1024;

// A socket of this type bound to address:port (0: any port); TCP listens; a
// datagram socket with kDatagramRoom each way. -1 on failure. listen_now
// false leaves a TCP socket bound but not listening (connections to it are
// refused).
int bindOn(int type, const std::string& address, int port, bool listen_now = true);
int boundPort(int fd);
sockaddr_in endpoint(const std::string& address, int port);
std::string addressText(const sockaddr_in& address);
// The address and port of the far end of a connected socket.
bool peerOf(int fd, std::string& address, int& port);
// Waits until fd is readable; false on time-out.
bool readable(int fd, int timeout_ms);
// Reads one HTTP/1.1 POST: the head up to the blank line, then "Content-Length"
// bytes; bytes read past it stay in pending. False when the client went or
// sent no POST.
bool readHttpPost(int fd, std::string& pending, std::string& path, std::string& body);
// Splits one datagram holding a whole POST into path and body; false when it is none.
bool splitHttpPost(const std::string& datagram, std::string& path, std::string& body);
// An HTTP/1.1 POST request text with a form body.
std::string httpPost(const std::string& host, const std::string& path, const std::string& body);
// A 200 answer carrying body.
std::string httpAnswer(const std::string& body);

}  // namespace halvio::test::peernet
