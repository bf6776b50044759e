#include "stdsoap2.h"

// The namespace table of every envelope, in the service's order. The runtime
// needs it under this global name.
SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ns2", "urn:net.halvio.directory.websvc.ds.v2", nullptr, nullptr},
    {"ns3", "http://xml.apache.org/xml-soap", nullptr, nullptr},
    {"ns4", "urn:net.halvio.directory.websvc.ds.v2.notification", nullptr, nullptr},
    {"ns1", "https://directory.halvio.net/peernetwork/services/MirelNetsWebServiceV2", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};
