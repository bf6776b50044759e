// Where a share lies in the device's file system, asked of the device itself
// through its direct management address.
#include <stdexcept>

#include "cloud/detail/halvio_client_impl.h"
#include "cloud/detail/znl.h"
#include "cloud/detail/znl_documents.h"
#include "platform/log.h"
#include "platform/xml_parse.h"

using namespace halvio::cloud_detail;

namespace {

// A share name that would make a device path other than one folder below its
// parent.
bool unsafeShareName(const std::string& share) {
  return share.empty() || share == "." || share == ".." || share.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
}

bool endsWithShare(const std::string& home, const std::string& share) {
  std::string tail = "/" + share;
  return home.size() >= tail.size() && home.compare(home.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

namespace {

// One management-language request straight to the device; the result element
// or an exception.
class DirectZnl {
 public:
  DirectZnl(HalvioClient::_impl& client, const DeviceInfo& info) : client_(client), info_(info) {}

  const TiXmlElement* ask(const char* document) {
    HalvioClient::_impl::RequestCount count(client_);
    http::client request(0, client_.httpOptions());
    request.headers["Accept"] = "*/*";
    request.headers["Content-Type"] = "application/x-www-form-urlencoded; charset=UTF-8";
    std::string body = document;
    request.body.assign(body.begin(), body.end());
    request.request(client_.directUrl(info_, "dbbrokerln", nullptr));
    std::vector<char>& reply =
        client_.readWholeBody(request, "the device at " + request.host + ":" + std::to_string(request.port));
    // A refused text leaves the document empty: no result. What TinyXML read
    // of a text it then failed on is still looked at, as before.
    std::string why;
    if (!halvio::parseXml(std::string(reply.begin(), reply.end()), doc_, &why))
      HALVIO_LOG("Reply of the device's management daemon is not XML: " << halvio::quotedForLog(why));
    const TiXmlElement* result = checkZnlReply(doc_);
    if (!result) throw std::runtime_error("The device sent no result");
    return result;
  }

 private:
  HalvioClient::_impl& client_;
  const DeviceInfo& info_;
  TiXmlDocument doc_;
};

// Step 1: the share's own "Path"; empty when the share names none.
std::string pathFromShares(DirectZnl& device, const std::string& share) {
  const TiXmlElement* list = device.ask(znl_documents::kShares)->FirstChildElement("Share_Collection");
  for (const TiXmlElement* entry = list ? list->FirstChildElement("Share") : nullptr; entry;
       entry = entry->NextSiblingElement("Share")) {
    const TiXmlElement* properties = entry->FirstChildElement("Property_List");
    if (textAt(properties, {"Share_Name"}) != share) continue;
    const TiXmlElement* path = properties->FirstChildElement("Path");
    return path ? textOf(path) : std::string();
  }
  return std::string();
}

std::string pathFromOwner(DirectZnl& device, const std::string& share) {
  std::string home = textAt(device.ask(znl_documents::kCloudOwner), {"User", "Home_Directory"});
  return endsWithShare(home, share) ? home : std::string();
}

std::string pathFromUsers(DirectZnl& device, const std::string& share) {
  const TiXmlElement* list = device.ask(znl_documents::kCloudUsers)->FirstChildElement("User_Collection");
  for (const TiXmlElement* user = list ? list->FirstChildElement("User") : nullptr; user;
       user = user->NextSiblingElement("User")) {
    std::string home = textAt(user, {"Home_Directory"});
    if (endsWithShare(home, share)) return home;
  }
  return std::string();
}

}  // namespace

std::string HalvioClient::_impl::getSharePath(const DeviceInfo& info, const std::string& share) {
  if (unsafeShareName(share)) throw std::invalid_argument("share name");
  DirectZnl device(*this, info);
  for (auto step : {pathFromShares, pathFromOwner, pathFromUsers}) {
    try {
      std::string path = step(device, share);
      if (!path.empty()) return path;
    } catch (const std::exception& e) {
      HALVIO_LOG("Share path lookup step failed: " << halvio::quotedForLog(e.what()));
    }
  }
  return "/data/" + share;
}
