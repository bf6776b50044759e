#pragma once

#include <boost/asio/buffer.hpp>
#include <string>
#include <vector>

#include "media/streaming/request.h"

namespace http {
namespace server {

// A reply of the streaming server: status, headers in sending order, content.
// Every reply is HTTP/1.1 and says "Connection: close": the server answers
// one request per connection and closes it after the reply, so a player that
// sent more requests on it knows to send them again on a new one.
struct reply {
  int status = 0;
  std::vector<header> headers;
  std::string content;

  // The status line of a status, CR LF included ("HTTP/1.1 404 Not Found\r\n",
  // "HTTP/1.1 206 Partial Content\r\n"). A status without a line of its own
  // gets the 500 line.
  static const std::string& statusLine(int status);

  // The small HTML page sent with a stock reply of that status (empty for
  // 200); the 500 page for a status without one.
  static const std::string& stockContent(int status);

  // A reply with the status, its stock content, and the headers
  // "Content-Length" (of the content), "Content-Type" "text/html" and
  // "Connection" "close".
  static reply stockReply(int status);

  // The 500 reply of a file that could not be read, with why in the header
  // "X-Failure" (one printable line, user information of addresses hidden),
  // so that the player can say what went wrong.
  static reply failureReply(const std::string& cause);

  // The header every reply carries: "Connection: close".
  static header connectionClose();

  // Status line, each header as "name: value\r\n", an empty line, the content.
  // The buffers point into this reply and into static texts: the reply must
  // stay alive and unchanged until the write that uses them has completed.
  std::vector<boost::asio::const_buffer> toBuffers() const;
};

}  // namespace server
}  // namespace http
