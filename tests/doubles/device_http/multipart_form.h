#pragma once

#include <string>
#include <vector>

namespace halvio::test {

// One part of a multipart/form-data body as the device double reads it.
struct FormPart {
  std::string name;      // from Content-Disposition: form-data; name="..."
  std::string fileName;  // filename="...", empty when absent
  std::string contentType;
  std::string data;
};

// The boundary parameter of a "multipart/form-data; boundary=..." value;
// empty when the value is not of that form.
std::string formBoundary(const std::string& contentType);

// Reads body strictly (RFC 7578 layout, CRLF line ends, "--boundary--" and a
// final CRLF closing it, nothing before the first boundary): false for any
// other bytes, parts left as far as they were read.
bool readMultipartForm(const std::string& body, const std::string& boundary, std::vector<FormPart>& parts);

}  // namespace halvio::test
