/*
 * Holds the fixed query documents, each a complete XML text with one transaction around one get.
 * The relay code base64-encodes such a document into a request and looks in the reply for an
 * element named like the get's resource type. Being constants, they are the same for every device
 * and can be read from any thread.
 */
#include "cloud/detail/znl_documents.h"

namespace halvio::cloud_detail::znl_documents {

// src has to be a string literal, since the macro works by joining adjacent literals; a variable
// would not compile.
#define ZNL_HEAD(src)                                                                            \
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                                                 \
  "<xs:znl xmlns:xs=\"http://schema.halvio.invalid/protocol/transaction/ZNLSchema-0.9\" "              \
  "xmlns=\"urn:corvane:nas:brennixd\" src=\"" src "\" dst=\"nas\">\n"

const char* const kSystemInfo = ZNL_HEAD("dpv_1377169706000")
    "    <xs:transaction id=\"zjl_id_6908\">\n"
    "        <xs:get id=\"zjl_id_6907\" resource-id=\"SystemInfo\" resource-type=\"SystemInfo\"></xs:get>\n"
    "    </xs:transaction>\n"
    "</xs:znl>\n";

// The resource type returns as the element name findLocalAddress passes to collectLinkAddresses,
// so the two spellings must change together. The same holds for the aggregates below.
const char* const kNetworkLinks = ZNL_HEAD("dpv_1404998748000")
    "    <xs:transaction id=\"zjl_id_54\">\n"
    "        <xs:get id=\"zjl_id_53\" resource-id=\"network_link_list\" resource-type=\"network_link_collection\"/>\n"
    "    </xs:transaction>\n"
    "</xs:znl>\n";

const char* const kLinkAggregates = ZNL_HEAD("dpv_1404998748000")
    "    <xs:transaction id=\"zjl_id_57\">\n"
    "        <xs:get id=\"zjl_id_56\" resource-id=\"aggregate\" resource-type=\"aggregate_collection\"/>\n"
    "    </xs:transaction>\n"
    "</xs:znl>\n";

const char* const kShares = ZNL_HEAD("dpv_1418131636000")
    "    <xs:transaction id=\"zjl_id_453\">\n"
    "        <xs:get id=\"zjl_id_452\" resource-id=\"Shares\" resource-type=\"Share_Collection\"/>\n"
    "    </xs:transaction>\n"
    "</xs:znl>\n";

const char* const kCloudOwner = ZNL_HEAD("sifton")
    "    <xs:transaction id=\"0\">\n"
    "        <xs:get id=\"0\" resource-id=\"CloudOwner\" resource-type=\"CloudOwner\"/>\n"
    "    </xs:transaction>\n"
    "</xs:znl>\n";

const char* const kCloudUsers = ZNL_HEAD("sifton")
    "    <xs:transaction id=\"0\">\n"
    "        <xs:get id=\"0\" resource-id=\"Users\" resource-type=\"Cloud_User_Collection\"/>\n"
    "    </xs:transaction>\n"
    "</xs:znl>\n";

#undef ZNL_HEAD

}  // namespace halvio::cloud_detail::znl_documents
