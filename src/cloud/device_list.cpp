// Envelope requests to the service and the account's device list with its
// peer-network fallback; the account name; removing a device.
#include <stdexcept>

#include "cloud/detail/halvio_client_impl.h"
#include "cloud/detail/znl.h"
#include "platform/log.h"
#include "platform/xml_parse.h"

using namespace halvio::cloud_detail;

namespace {

// The longest Location a message quotes.
constexpr std::size_t kMaxQuotedLocation = 200;

// A reply that carries no result element where the list must come from: the
// caller must not mistake it for an empty account. A status other than 200
// is named (a redirect with where it points: the client follows none), as
// the sign-in names its refusals.
[[noreturn]] void invalidReply(const std::string& service, const char* request,
                               const HalvioClient::_impl::ReplyHead& head) {
  // Redirects are sorted out first because they get their own wording; the next test would
  // otherwise catch them too. A 503 reads "with HTTP status 503 and no result", and a 200 or a
  // status of 0 ends at the general message.
  if (head.status >= 300 && head.status < 400) {
    // The service chooses the length of this text, so it is cut to keep the message bounded.
    const std::string where = head.location.empty() ? std::string("no Location")
                                                    : "to " + head.location.substr(0, kMaxQuotedLocation);
    throw std::runtime_error(service + " answered the " + request + " request with a redirect (HTTP status " +
                             std::to_string(head.status) + ", " + where +
                             "), not a result; redirects are not followed");
  }
  if (head.status != 200 && head.status > 0)
    throw std::runtime_error(service + " answered the " + request + " request with HTTP status " +
                             std::to_string(head.status) + " and no result");
  throw std::runtime_error(service + " sent an invalid reply to the " + request + " request (no result)");
}

}  // namespace

// Sends one envelope and returns the result element of the reply. The element belongs to doc, so
// doc must outlive every use of the pointer. Null means that the reply was not XML or held no
// result; an error reply leaves as znl_error.
TiXmlElement* HalvioClient::_impl::cloudRequest(const std::string& path, const std::string& moniker,
                                                const std::string& method, const std::string& type,
                                                const std::string& body, TiXmlDocument& doc, ReplyHead* head) {
  // The public calls of HalvioClient already hold a count, so counts nest on one thread.
  RequestCount count(*this);
  http::client request(0, httpOptions());
  std::string form = requestForm(moniker, method, type, body);
  request.body.assign(form.begin(), form.end());
  post(request, path);
  std::vector<char>* reply = &readWholeBody(request);
  // The status is not examined for a reply that carries its document; it
  // only names what came instead of one.
  if (head) {
    // Filled before the reply is parsed, so the caller can name the status when null comes back.
    head->status = request.response.status;
    const auto location = request.response.headers.find("Location");
    if (location != request.response.headers.end()) head->location = location->second;
  }
  std::string why;
  if (!halvio::parseXml(std::string(reply->begin(), reply->end()), doc, &why)) {
    HALVIO_LOG("Reply of the cloud service to " << halvio::quotedForLog(path)
                                                << " is not XML: " << halvio::quotedForLog(why));
    // Drops whatever the failed parse left behind, so that checkZnlReply finds no result instead
    // of reading half a document.
    doc.Clear();
  }
  return checkZnlReply(doc);
}

namespace {

// Builds one record from a Device element. A missing child gives an empty string, not an error, so
// one sparse entry does not spoil the list.
DeviceInfo readDevice(const TiXmlElement& device, const std::string& userName, const std::string& accountName) {
  DeviceInfo info;
  info.alias = textAt(&device, {"alias"});
  info.userName = textAt(&device, {"username"});
  info.model = textAt(&device, {"model"});
  info.cloudId = textAt(&device, {"id"});
  info.serial = textAt(&device, {"serial"});
  // The account name stands in only when the element is absent; an element that is present but
  // empty gives an empty SMB user.
  info.smbUser = device.FirstChildElement("smb_username") ? textAt(&device, {"smb_username"}) : accountName;
  std::string firmware = textAt(&device, {"firmware_id"});
  if (!firmware.empty()) {
    try {
      info.setFirmwareVersion(firmware);
    } catch (const std::invalid_argument&) {
      // The setter stores each number as it reads it, so "1.0" throws with major already 1, which
      // isRouterModel would take for a router. Resetting all three prevents that.
      info.firmware = DeviceInfo::Firmware();  // this device only: 0.0.0
    }
  }
  info.isOwner = textAt(&device, {"owner", "User_Name"}) == userName;
  // Anything but the exact text "true", a missing element included, counts as offline.
  info.online = textAt(&device, {"online"}) == "true" ? 1 : 2;
  return info;
}

}  // namespace

std::vector<DeviceInfo> HalvioClient::_impl::getAllDevices(bool) {
  checkCancelled();
  TiXmlDocument doc;
  ReplyHead head;
  TiXmlElement* result = cloudRequest("/client/entry", "/root", "getalldevices", "void", "", doc, &head);
  // No result is a failure and throws, while a result without a collection, below, is an account
  // without devices and gives an empty list.
  if (!result) invalidReply(serviceName(), "device list", head);
  std::vector<DeviceInfo> devices;
  const TiXmlElement* collection = result->FirstChildElement("Device_Collection");
  if (!collection) return devices;
  // Copied once, so that all devices of the reply are compared with the same names even if another
  // thread signs in meanwhile.
  std::string userName = userNameCopy(), accountName = accountNameCopy();
  for (const TiXmlElement* device = collection->FirstChildElement("Device"); device;
       device = device->NextSiblingElement("Device")) {
    // The user name is the key of a device, so an entry without that element cannot be used.
    if (!device->FirstChildElement("username")) continue;
    devices.push_back(readDevice(*device, userName, accountName));
  }
  return devices;
}

// Builds the list from peer networks when getDevices falls back to it. The reply names only the
// owner of each network, so each one kept costs further requests in getDeviceByName, made one
// after the other.
std::vector<DeviceInfo> HalvioClient::_impl::getNetworkDevices(bool onLocalNetwork) {
  checkCancelled();
  std::string userName = userNameCopy();
  TiXmlDocument doc;
  ReplyHead head;
  TiXmlElement* result = cloudRequest("/remote/proxy", "", "getNetworks", "getNetworksRequest",
                                      "<username>" + xmlEscape(userName) + "</username>", doc, &head);
  if (!result) invalidReply(serviceName(), "peer networks", head);
  std::vector<DeviceInfo> devices;
  const TiXmlElement* collection = result->FirstChildElement("Networks_Collection");
  if (!collection) return devices;
  for (const TiXmlElement* network = collection->FirstChildElement("Network"); network;
       network = network->NextSiblingElement("Network")) {
    std::string owner = textAt(network, {"owner"});
    // Skips the network named "Friends" and the user's own; the owner of any other network becomes
    // the device's user name.
    if (textAt(network, {"name"}) == "Friends" || owner == userName) continue;
    DeviceInfo info;
    info.userName = owner;
    // Failures are caught inside, so a device whose record cannot be fetched still enters the list
    // with its user name.
    getDeviceByName(info, onLocalNetwork);
    devices.push_back(info);
  }
  return devices;
}

// Completes a record of which only userName is set: first the cloud id and ownership, then the
// rest through requestDeviceInfo. Exceptions are logged and end the work, leaving the fields
// filled so far.
void HalvioClient::_impl::getDeviceByName(DeviceInfo& info, bool onLocalNetwork) {
  // Set before the request, so a failure or a missing result leaves the device as signed out.
  info.online = 0;
  try {
    TiXmlDocument doc;
    TiXmlElement* result = cloudRequest("/client/entry", "/root", "getDeviceByNameUnrestricted", "text",
                                        "<value>" + xmlEscape(info.userName) + "</value>", doc);
    if (!result) return;
    const TiXmlElement* device = childPath(result, {"Device_Collection", "Device"});
    info.cloudId = textAt(device, {"id"});
    info.isOwner = textAt(device, {"owner", "User_Name"}) == userNameCopy();
    // Has to come after cloudId is stored, because requestDeviceInfo does nothing useful without
    // it.
    requestDeviceInfo(info, onLocalNetwork);
  } catch (const std::exception& e) {
    HALVIO_LOG("Device record of a peer network failed: " << halvio::quotedForLog(e.what()));
  }
}

void HalvioClient::_impl::requestUserName() {
  TiXmlDocument doc;
  TiXmlElement* result = cloudRequest("/client/entry/getuser", "/root", "getuser", "void", "", doc);
  // Without a result the earlier account name stays; a result that lacks the name stores an empty
  // one.
  if (!result) return;
  std::string name = textAt(result, {"User", "User_Name"});
  // Taken only after the exchange, so other threads can read the credentials while the request
  // runs.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_accountName = name;
}

void HalvioClient::_impl::removeDevice(const DeviceInfo& info) {
  try {
    TiXmlDocument doc;
    // An owned device is unregistered at its own moniker, a friend's is named by id in the body.
    // The id is escaped here only for the body, because the envelope escapes the moniker itself;
    // doing it twice would alter the id.
    if (info.isOwner)
      cloudRequest("/client/entry", "/root/devices/" + info.cloudId, "unregister", "void", "", doc);
    else
      cloudRequest("/client/entry", "", "deleteFriendDevice", "deleteFriendDeviceRequest",
                   "<id>" + xmlEscape(info.cloudId) + "</id>", doc);
  } catch (const std::runtime_error& e) {
    // Also reached for znl_error and operation_cancelled, both runtime errors; the caller is not
    // told.
    HALVIO_LOG("Removing a device from the account failed: " << halvio::quotedForLog(e.what()));
  }
}
