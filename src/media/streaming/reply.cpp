/*
 * Builds replies and lays them out for a gathered write. One table, filled on first use, holds the
 * status line and the stock page of each known status, and both lookups fall back to its 500 row.
 * A stock reply copies its page, while toBuffers copies no text and refers to the reply's strings,
 * the table and two constant separators.
 */
#include "media/streaming/reply.h"

#include <map>

#include "platform/log.h"
#include "platform/printable_text.h"

namespace http {
namespace server {
namespace {

struct StatusTexts {
  std::string line;
  std::string content;
};

// Puts the title into the HTML unescaped, which suits the fixed reason texts passed here.
std::string titled(int status, const std::string& title) {
  return "<html><head><title>" + title + "</title></head><body><h1>" + std::to_string(status) + " " + title +
         "</h1></body></html>";
}

StatusTexts line(int status, const std::string& reason, const std::string& content) {
  return {"HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n", content};
}

StatusTexts line(int status, const std::string& reason) {
  return line(status, reason, titled(status, reason));
}

// Never destroyed: the table is made by the first reply, after the streaming
// server's facade, so at exit it would go before the facade has stopped and
// joined the service thread that still writes replies.
const std::map<int, StatusTexts>& statusTable() {
  static const std::map<int, StatusTexts>* table = new std::map<int, StatusTexts>([] {
    std::map<int, StatusTexts> t;
    t[200] = line(200, "OK", "");
    t[201] = line(201, "Created");
    t[202] = line(202, "Accepted");
    t[204] = line(204, "No Content",
                  "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>");
    t[300] = line(300, "Multiple Choices");
    t[301] = line(301, "Moved Permanently");
    t[302] = line(302, "Moved Temporarily");
    t[304] = line(304, "Not Modified");
    t[400] = line(400, "Bad Request");
    t[401] = line(401, "Unauthorized");
    t[403] = line(403, "Forbidden");
    t[404] = line(404, "Not Found");
    t[405] = line(405, "Method Not Allowed");
    // A range that no byte of the file satisfies.
    t[416] = line(416, "Requested Range Not Satisfiable");
    // Must stand before the 206 row, which copies this page: read earlier, t[500] would create an
    // empty entry and 206 would get an empty page.
    t[500] = line(500, "Internal Server Error");
    t[501] = line(501, "Not Implemented");
    t[502] = line(502, "Bad Gateway");
    t[503] = line(503, "Service Unavailable");
    t[505] = line(505, "HTTP Version Not Supported");
    // No stock page of its own: a 206 always carries the file's bytes.
    t[206] = line(206, "Partial Content", t[500].content);
    return t;
  }());
  return *table;
}

const StatusTexts& textsFor(int status) {
  const std::map<int, StatusTexts>& table = statusTable();
  const auto found = table.find(status);
  // The 500 row has to exist: without it at() would throw for an unknown status.
  return found != table.end() ? found->second : table.at(500);
}

// A buffer holds just a pointer and a size, so the separators are long-lived objects and not
// temporaries made inside toBuffers.
const std::string kNameValueSeparator = ": ";
const std::string kCrlf = "\r\n";

}  // namespace

header reply::connectionClose() { return {"Connection", "close"}; }

const std::string& reply::statusLine(int status) { return textsFor(status).line; }

const std::string& reply::stockContent(int status) { return textsFor(status).content; }

reply reply::stockReply(int status) {
  reply r;
  r.status = status;
  r.content = stockContent(status);
  // Counted after the content is set; code that replaces the content of a stock reply must also
  // correct this header.
  r.headers.push_back({"Content-Length", std::to_string(r.content.size())});
  r.headers.push_back({"Content-Type", "text/html"});
  r.headers.push_back(connectionClose());
  return r;
}

reply reply::failureReply(const std::string& cause) {
  constexpr std::size_t kMaxCause = 300;
  reply r = stockReply(500);
  std::string text = halvio::printableText(halvio::redact(cause.substr(0, kMaxCause)));
  if (!text.empty()) r.headers.push_back({"X-Failure", std::move(text)});
  return r;
}

std::vector<boost::asio::const_buffer> reply::toBuffers() const {
  std::vector<boost::asio::const_buffer> buffers;
  // The status line, the closing CR LF and the content make three, plus four for each header: a
  // stock reply with three headers takes 15.
  buffers.reserve(2 + headers.size() * 4 + 1);
  buffers.push_back(boost::asio::buffer(statusLine(status)));
  // By reference: buffers into a loop copy would dangle after its turn.
  for (const header& h : headers) {
    buffers.push_back(boost::asio::buffer(h.name));
    buffers.push_back(boost::asio::buffer(kNameValueSeparator));
    buffers.push_back(boost::asio::buffer(h.value));
    buffers.push_back(boost::asio::buffer(kCrlf));
  }
  buffers.push_back(boost::asio::buffer(kCrlf));
  buffers.push_back(boost::asio::buffer(content));
  return buffers;
}

}  // namespace server
}  // namespace http
