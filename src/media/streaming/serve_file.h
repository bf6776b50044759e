#pragma once

#include <iosfwd>
#include <string>

namespace http {
namespace server {

// For a command line: registers smbUrl with the streaming server, writes its
// local address as one line to out (flushed), serves until `in` reaches its
// end (the user closes standard input), then stops the server and waits up to
// a few seconds for running readers to close their files. Throws what
// StreamingServer::streamableUrl throws (for example the port is taken).
void serveUntilInputEnds(const std::string& smbUrl, std::istream& in, std::ostream& out);

}  // namespace server
}  // namespace http
