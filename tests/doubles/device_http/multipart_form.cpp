/*
 * Takes a multipart/form-data body apart and refuses departures from the expected layout. The
 * boundary comes from formBoundary(), and readMultipartForm() walks the body with it, passing each
 * part's header lines to readPartHead().
 */
#include "doubles/device_http/multipart_form.h"

namespace halvio::test {
namespace {

// The value of `key="..."` in a header value; false when absent.
bool quotedParameter(const std::string& value, const std::string& key, std::string& out) {
  const std::string marker = key + "=\"";
  std::size_t at = 0;
  while ((at = value.find(marker, at)) != std::string::npos) {
    // The character before the marker is checked because name=" also occurs inside filename=".
    if (at == 0 || value[at - 1] == ' ' || value[at - 1] == ';') {
      const std::size_t start = at + marker.size();
      const std::size_t end = value.find('"', start);
      if (end == std::string::npos) return false;
      out = value.substr(start, end - start);
      return true;
    }
    at += marker.size();
  }
  return false;
}

bool readPartHead(const std::string& head, FormPart& part) {
  std::size_t at = 0;
  bool disposition = false;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    // The caller cuts the head before its blank line, so the last header line has no CRLF of its
    // own.
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (name == "Content-Disposition") {
      if (value.compare(0, 10, "form-data;") != 0 || !quotedParameter(value, "name", part.name)) return false;
      // The result is ignored: a plain field has no filename, and fileName then stays empty.
      quotedParameter(value, "filename", part.fileName);
      disposition = true;
    } else if (name == "Content-Type") {
      part.contentType = value;
    }
  }
  return disposition;
}

}  // namespace

std::string formBoundary(const std::string& contentType) {
  const std::string prefix = "multipart/form-data; boundary=";
  if (contentType.compare(0, prefix.size(), prefix) != 0) return std::string();
  // The rest is taken as it stands, so quotes or further parameters would become part of the
  // boundary.
  return contentType.substr(prefix.size());
}

bool readMultipartForm(const std::string& body, const std::string& boundary, std::vector<FormPart>& parts) {
  if (boundary.empty()) return false;
  const std::string first = "--" + boundary + "\r\n";
  // The CRLF before a boundary belongs to the boundary and not to the part's data, so data ending
  // in its own CRLF keeps it.
  const std::string between = "\r\n--" + boundary;
  if (body.compare(0, first.size(), first) != 0) return false;
  std::size_t at = first.size();
  for (;;) {
    const std::size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) return false;
    FormPart part;
    if (!readPartHead(body.substr(at, headEnd - at), part)) return false;
    const std::size_t dataStart = headEnd + 4;
    const std::size_t dataEnd = body.find(between, dataStart);
    if (dataEnd == std::string::npos) return false;
    part.data = body.substr(dataStart, dataEnd - dataStart);
    parts.push_back(part);
    at = dataEnd + between.size();
    if (body.compare(at, 2, "\r\n") == 0) {
      at += 2;
      continue;
    }
    // Comparing through to the end of the body makes any byte after the closing CRLF fail.
    return body.compare(at, std::string::npos, "--\r\n") == 0;
  }
}

}  // namespace halvio::test
