#pragma once

#include <string>

// The management-language request documents of the client (XML text), and the
// base64 form in which the relay carries them.
namespace halvio::cloud_detail::znl_documents {

extern const char* const kSystemInfo;
extern const char* const kNetworkLinks;
extern const char* const kLinkAggregates;
extern const char* const kShares;
extern const char* const kCloudOwner;
extern const char* const kCloudUsers;

}  // namespace halvio::cloud_detail::znl_documents
