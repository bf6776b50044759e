// I/O and local sessions, web links, upload and direct device addresses.
#include <openssl/md5.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "cloud/detail/halvio_client_impl.h"
#include "cloud/detail/znl.h"
#include "cloud/direct_address.h"
#include "platform/url.h"

using namespace halvio::cloud_detail;

namespace {

[[noreturn]] void missing(const char* what) {
  throw std::runtime_error(std::string("The cloud service sent no ") + what);
}

}  // namespace

// Milliseconds since 1970 in lower-case hex without leading zeros: 1 second is 1000, written
// "3e8".
std::string directTimeStamp(std::int64_t secondsSince1970) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(secondsSince1970) * 1000ULL);
  return text;
}

// Hashes the two texts joined with nothing between them, so timeStamp must be character for
// character the one that goes into the URL. The 16 digest bytes become 32 hex characters, high
// half first.
std::string directDigest(const std::string& token, const std::string& timeStamp) {
  std::string input = token + timeStamp;
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 15]);
  }
  return out;
}

// The pair is server, then token. A reply without a server throws, since no upload URL can be
// built from it; an empty token is handed on as it is.
std::pair<std::string, std::string> HalvioClient::_impl::initIOSession(const std::string& cloudId) {
  TiXmlDocument doc;
  TiXmlElement* result = cloudRequest("/client/entry/initiosession", "/root", "initiosession", "initIOSession",
                                      "<Device_ID>" + xmlEscape(cloudId) + "</Device_ID>", doc);
  std::string server = textAt(result, {"Session", "Server"});
  if (server.empty()) missing("upload server");
  return {server, textAt(result, {"Session", "Token"})};
}

// Refuses a reply without a token, because directUrl has to hash it into the URL.
std::string HalvioClient::_impl::initLocalSession(const std::string& cloudId) {
  TiXmlDocument doc;
  TiXmlElement* result =
      cloudRequest("/client/entry/initlocalsession", "/root", "initlocalsession", "initLocalSession",
                   "<Device_ID>" + xmlEscape(cloudId) + "</Device_ID><Expires>True</Expires>", doc);
  std::string token = textAt(result, {"LocalSession", "Token"});
  if (token.empty()) missing("local-session token");
  return token;
}

std::string HalvioClient::_impl::createWebLink(const DeviceInfo& info, std::int32_t visits, std::int64_t expiry,
                                               const std::string& password, bool notify,
                                               const std::string& path) {
  std::string group = "<SharedLinkGroup><CommonData><DeviceId>" + xmlEscape(info.cloudId) + "</DeviceId><VisitCount>";
  // Zero or less leaves the element in place but empty instead of sending the number; expiry below
  // is treated alike.
  if (visits > 0) group += std::to_string(visits);
  group += "</VisitCount><ExpireDate>";
  if (expiry > 0) group += std::to_string(expiry);
  group += "</ExpireDate><MailList/>";
  group += std::string("<NotifyWhenAccessed>") + (notify ? "True" : "False") + "</NotifyWhenAccessed>";
  // Password and path are free text, and an unescaped '&' or '<' in them would break the XML.
  group += "<Password>" + xmlEscape(password) + "</Password>";
  group += "</CommonData><FsResourceList><FsResource><Path>" + xmlEscape(path) +
           "</Path><Type>file</Type></FsResource></FsResourceList></SharedLinkGroup>";
  TiXmlDocument doc;
  TiXmlElement* result =
      cloudRequest("/client/entry/createsharedlinksadvanced", "", "", "createSharedLinks", group, doc);
  std::string uri = textAt(result, {"CreatedSharedLinks_Collection", "SharedLink", "Uri"});
  if (uri.empty()) missing("web link");
  return uri;
}

// A known local address takes the direct way; without one the upload goes through a cloud session.
// Testing the address here keeps directUrl from throwing for a missing one, but its other failures
// reach the caller and do not switch to the cloud.
std::string HalvioClient::_impl::uploadUrl(const DeviceInfo& info, std::string* token) {
  std::string address;
  if (info.getLocalAddress(address) && !address.empty()) return directUrl(info, "lfsuploadln.cgi", token);
  std::pair<std::string, std::string> session = initIOSession(info.cloudId);
  // The cloud URL does not contain the token, so the caller gets it only here.
  if (token) *token = session.second;
  return Url::compose("https", "", "", session.first, "", "directio/" + info.cloudId + "/upload.do");
}

std::string HalvioClient::_impl::directUrl(const DeviceInfo& info, const std::string& command,
                                           std::string* token) {
  std::string address;
  if (!info.getLocalAddress(address) || address.empty())
    throw std::runtime_error("The device's local address is not known");
  std::string sessionToken = initLocalSession(info.cloudId);
  std::string url = "http://" + address;
  // Taken after the session request, so time spent waiting for the cloud does not age the stamp.
  std::string stamp = directTimeStamp(static_cast<std::int64_t>(std::time(nullptr)));
  std::string digest = directDigest(sessionToken, stamp);
  // With command "dbbrokerln", a router gets the digest, stamp and "path=/dbbrokerln/" as query
  // fields on port 8081; other devices get "/dbbrokerln/", digest and stamp as path segments.
  if (isRouterModel(info))
    url += ":8081/cgi-bin/hvcommand.cgi?at=" + digest + "&ts=" + stamp + "&path=/" + command + "/";
  else
    url += "/" + command + "/" + digest + "/" + stamp;
  if (token) *token = sessionToken;
  return url;
}
