#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

namespace http {
namespace server {

// For a command line: registers smbUrl with the streaming server, writes its
// local address as one line to out (flushed), serves until `in` reaches its
// end (the user closes standard input), then stops the server as
// stopServing does. Throws what StreamingServer::streamableUrl throws (for
// example the port is taken).
void serveUntilInputEnds(const std::string& smbUrl, std::istream& in, std::ostream& out);

// Stops the streaming server and waits up to limit until it has closed its
// listening socket and connections, their readers have ended and the files'
// sessions are closed. False when something still ran at the limit.
bool stopServing(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace server
}  // namespace http
