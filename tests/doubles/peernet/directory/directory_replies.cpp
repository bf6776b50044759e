// Replies of the directory service written by hand, for what gSOAP's own
// server would never send.
#include <string>

#include "doubles/peernet/directory/directory_double.h"

namespace halvio::test {

namespace {

// Declares each prefix the bodies below use; a body with another prefix would not be
// namespace-valid XML and would test the parser instead.
const char* const kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:ns2=\"urn:net.halvio.directory.websvc.ds.v2\""
    " xmlns:ns1=\"https://directory.halvio.net/peernetwork/services/MirelNetsWebServiceV2\">"
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
const char* const kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string envelope(const std::string& body) { return kEnvelopeStart + body + kEnvelopeEnd; }

// arrayType carries the item count in its text, as in "ns2:Network[2]". Nothing checks it against
// items, so the caller keeps the two in step.
std::string networksResponse(const std::string& arrayType, const std::string& items) {
  return envelope("<ns1:getNetworksResponse><getNetworksReturn xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"" +
                  arrayType + "\">" + items + "</getNetworksReturn></ns1:getNetworksResponse>");
}

}  // namespace

// Content-Length is counted from body in bytes, so the HTTP framing is right even when the XML
// inside is odd. A status other than 200 and 500 gets the reason "Error".
std::string directoryHttpReply(int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : "Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The third member is a nil item, counted in "ns2:Member[3]", so a reader meets a null entry
// besides the two incomplete ones. The first network has no members element at all.
std::string directoryMissingFieldsReply() {
  const std::string items =
      "<item xsi:type=\"ns2:Network\"><name xsi:type=\"xsd:string\">no id</name></item>"
      "<item xsi:type=\"ns2:Network\"><id xsi:type=\"xsd:long\">7</id>"
      "<members xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"ns2:Member[3]\">"
      "<item xsi:type=\"ns2:Member\"><status xsi:type=\"xsd:int\">1</status></item>"
      "<item xsi:type=\"ns2:Member\"><username xsi:type=\"xsd:string\">dev_2</username></item>"
      "<item xsi:nil=\"true\"/>"
      "</members></item>";
  return directoryHttpReply(200, networksResponse("ns2:Network[2]", items));
}

// Here the array element is present with a count of 0, unlike directoryNoReturnReply(), which
// leaves the element out.
std::string directoryEmptyArrayReply() {
  return directoryHttpReply(200, networksResponse("ns2:Network[0]", ""));
}

// faultstring is not escaped, so a text with "<" or "&" must come already written as XML.
std::string directoryFaultReply(const std::string& faultstring) {
  return directoryHttpReply(
      500, envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>" + faultstring +
                    "</faultstring></SOAP-ENV:Fault>"));
}

// The XML is well formed and only "seven" does not fit xsd:long, so it is the conversion of the
// number that fails.
std::string directoryWrongTypeReply() {
  const std::string items =
      "<item xsi:type=\"ns2:Network\"><id xsi:type=\"xsd:long\">seven</id>"
      "<name xsi:type=\"xsd:string\">home</name></item>";
  return directoryHttpReply(200, networksResponse("ns2:Network[1]", items));
}

std::string directoryNoReturnReply() {
  return directoryHttpReply(200, envelope("<ns1:getNetworksResponse></ns1:getNetworksResponse>"));
}

// The element is typed as the derived DeviceContact and carries the username alone, so the
// device's own fields are absent along with the alias.
std::string directoryContactWithoutAliasReply() {
  return directoryHttpReply(
      200, envelope("<ns1:getContactResponse><getContactReturn xsi:type=\"ns2:DeviceContact\">"
                    "<username xsi:type=\"xsd:string\">dev_1</username></getContactReturn>"
                    "</ns1:getContactResponse>"));
}

}  // namespace halvio::test
