// Device records through the service's management-language relay, and the
// search for the device's address on the local network.
#include <vector>

#include "cloud/detail/halvio_client_impl.h"
#include "cloud/detail/znl.h"
#include "cloud/detail/znl_documents.h"
#include "cloud/local_device_check.h"
#include "platform/log.h"

using namespace halvio::cloud_detail;

// Appends to addresses without clearing it, so several replies can be gathered into one list in
// the order of the calls. A null result or a missing collection adds nothing. Duplicates stay, and
// an empty ip element adds an empty string.
void collectLinkAddresses(const TiXmlElement* result, const char* collection, const char* entry,
                          std::vector<std::string>& addresses) {
  const TiXmlElement* list = result ? result->FirstChildElement(collection) : nullptr;
  if (!list) return;
  for (const TiXmlElement* link = list->FirstChildElement(entry); link; link = link->NextSiblingElement(entry)) {
    const TiXmlElement* ip = link->FirstChildElement("ip");
    const TiXmlElement* state = link->FirstChildElement("state");
    // Only the exact text "down" excludes a link; one without a state element counts as usable.
    if (ip && (!state || textOf(state) != "down")) addresses.push_back(textOf(ip));
  }
}

// The returned element is used together with doc, so callers keep doc alive while they read it.
// Base64 output cannot contain the sequence that ends a CDATA section, so the document needs no
// escaping.
TiXmlElement* HalvioClient::_impl::getZnl(const std::string& cloudId, const std::string& document,
                                          TiXmlDocument& doc) {
  return cloudRequest("/client/entry", "/root/devices/" + cloudId + "/dbbroker", "getznl", "text",
                      "<value><![CDATA[" + base64Encode(document) + "]]></value>", doc);
}

// False means only that there is no cloud id to ask with. A request that fails still returns true,
// with the reason in failure, so callers must look there as well. failure and notFound may be
// null.
bool HalvioClient::_impl::requestDeviceInfo(DeviceInfo& info, bool onLocalNetwork, std::string* failure,
                                            std::string* notFound, const HalvioClient::Waiting& waiting) {
  if (info.cloudId.empty()) return false;
  try {
    if (waiting) waiting(serviceName() + " (the device's record)");
    TiXmlDocument doc;
    TiXmlElement* result = getZnl(info.cloudId, znl_documents::kSystemInfo, doc);
    if (!result) {
      // A reply without a result sets online to 2 and leaves model, serial, firmware and local
      // address as they were.
      info.online = 2;
      return true;
    }
    info.online = 1;
    const TiXmlElement* system = result->FirstChildElement("SystemInfo");
    // textAt gives an empty string for a missing element, so these lines overwrite older values
    // even when the record lacks them.
    info.model = textAt(system, {"Model"});
    info.serial = textAt(system, {"Serial"});
    info.setFirmwareVersion(textAt(system, {"Firmware_Version"}));
    // Runs after the serial is stored, because the search hands info.serial to the local check.
    if (onLocalNetwork) findLocalAddress(info, failure, notFound, waiting);
  } catch (const std::exception& e) {
    HALVIO_LOG("Device record through the relay failed: " << halvio::quotedForLog(e.what()));
    if (failure) *failure = *e.what() ? e.what() : "the device record failed without a message";
  }
  return true;
}

void HalvioClient::_impl::findLocalAddress(DeviceInfo& info, std::string* failure, std::string* notFound,
                                           const HalvioClient::Waiting& waiting) {
  // Stands outside the try, so a cancellation leaves this method instead of being recorded as a
  // failed search, and the earlier lanAddress is still in place.
  checkCancelled();
  info.lanAddress.clear();
  try {
    std::vector<std::string> addresses;
    TiXmlDocument links;
    collectLinkAddresses(getZnl(info.cloudId, znl_documents::kNetworkLinks, links), "network_link_collection",
                         "network_link", addresses);
    TiXmlDocument aggregates;
    collectLinkAddresses(getZnl(info.cloudId, znl_documents::kLinkAggregates, aggregates),
                         "aggregate_collection", "aggregate", addresses);
    http::options options = httpOptions();
    // The local check keeps the time limits of the cloud requests but not their CA file.
    options.caFile.clear();
    std::string causes;
    for (const std::string& address : addresses) {
      std::string why;
      if (waiting) waiting(localCheckWaitText(address));
      if (checkLocalDevice(info.serial, address, options, &why)) {
        info.lanAddress = address;
        // The first address that passes wins, which puts network links ahead of aggregates;
        // notFound is then left untouched.
        return;
      }
      // Two failed candidates a and b give "a: reason; b: reason".
      causes += (causes.empty() ? "" : "; ") + address + ": " + why;
    }
    // With no candidate address at all this stores an empty string, so an empty notFound does not
    // mean the device was found.
    if (notFound) *notFound = causes;
  } catch (const std::runtime_error& e) {
    HALVIO_LOG("Search for the device on the local network failed: " << halvio::quotedForLog(e.what()));
    if (failure) *failure = *e.what() ? e.what() : "the search failed without a message";
  }
}
