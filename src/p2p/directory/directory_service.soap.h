// Interface of the peer-network directory web service, for soapcpp2.
// SOAP 1.1, RPC style with SOAP encoding. The namespace table the client uses
// is written out in pnws_namespaces.cpp, in the order the service declares it.
//
// soapcpp2 reads this file; it is no C++ header for the compiler.

//gsoap ns2 schema namespace: urn:net.halvio.directory.websvc.ds.v2
//gsoap ns2 schema form: unqualified
//gsoap ns3 schema namespace: http://xml.apache.org/xml-soap
//gsoap ns4 schema namespace: urn:net.halvio.directory.websvc.ds.v2.notification

//gsoap ns1 service name: MirelNetsWebServiceV2
//gsoap ns1 service style: rpc
//gsoap ns1 service encoding: encoded
//gsoap ns1 service namespace: https://directory.halvio.net/peernetwork/services/MirelNetsWebServiceV2
//gsoap ns1 service location: https://directory.halvio.net/peernetwork/services/MirelNetsWebServiceV2
//gsoap ns1 schema form: unqualified

#import "stlvector.h"

// Every element is optional: a missing one stays null.
class ns2__Member {
 public:
  int* status;
  std::string* username;
};

// SOAP-encoded array of ns2:Member.
class ArrayOfMember {
 public:
  ns2__Member** __ptr;
  int __size;
};

class ns2__Network {
 public:
  int* access;
  LONG64* id;
  ArrayOfMember* members;
  std::string* name;
  std::string* owner;
  std::string* password;
  int* type;
};

// SOAP-encoded array of ns2:Network.
class ArrayOfNetwork {
 public:
  ns2__Network** __ptr;
  int __size;
};

// Parts of a person's contact the client never reads.
class ns2__Address {
 public:
};

class ns2__Phone {
 public:
};

class ns2__Contact {
 public:
  std::string* alias;
  std::string* email;
  std::string* fname;
  LONG64* id;
  std::string* lname;
  int* type;
  int* userStatus;
  std::string* username;
};

class ns2__DeviceContact : public ns2__Contact {
 public:
  std::string* make;
  std::string* model;
  std::string* serialNumber;
};

class ns2__PersonContact : public ns2__Contact {
 public:
  ns2__Address* address;
  ns2__Phone* businessPhone;
  ns2__Phone* cellPhone;
  ns2__Phone* homePhone;
};

struct ns1__getNetworksResponse {
  ArrayOfNetwork* getNetworksReturn;
};

struct ns1__leaveNetworkResponse {
};

struct ns1__getContactResponse {
  ns2__Contact* getContactReturn;
};

//gsoap ns1 service method-action: getNetworks ""
int ns1__getNetworks(std::string in0, struct ns1__getNetworksResponse& result);
//gsoap ns1 service method-action: leaveNetwork ""
int ns1__leaveNetwork(LONG64 in0, std::string in1, struct ns1__leaveNetworkResponse& result);
//gsoap ns1 service method-action: getContact ""
int ns1__getContact(std::string in0, struct ns1__getContactResponse& result);
