/*
 * Plays the cloud account service for tests over HTTPS. The scripted server passes each request to
 * handle(), which sends it to the sign-in, the sign-out or the envelope code. A sign-in stores a
 * session and hands out two cookies; an envelope request needs both, is decoded and logged as a
 * CloudCall, then runs through the fault switches and, if none applies, gets its answer from the
 * configured devices and networks. frame() finally turns most envelope answers into HTTP bytes.
 * The lock mutex_ covers configuration, sessions and the call log, and the private helpers below
 * handleEnvelope rely on it being held.
 */
#include "doubles/cloud/cloud_service_double.h"
#include "doubles/support/xml_text.h"

#include <openssl/evp.h>
#include <tinyxml.h>

#include <sstream>

namespace halvio::test {
namespace {

// Only the text is escaped; the name is written as it is and must be a valid element name.
std::string element(const std::string& name, const std::string& text) {
  return "<" + name + ">" + xmlEscape(text) + "</" + name + ">";
}

std::string base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::string();
  // EVP_DecodeBlock reports padding as zero bytes, so these are taken off again: "YQ==" decodes to
  // 3 bytes with pad 2, which leaves the single byte "a".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() > 1 && text[text.size() - 2] == '=') ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Text of the first element "name" inside the body XML (entities resolved).
std::string bodyText(const std::string& bodyXml, const char* name) {
  TiXmlDocument doc;
  // The body may hold several elements side by side. The extra <b> gives the parser one root, and
  // the name is looked up among its direct children only. A missing or empty element gives "".
  doc.Parse(("<b>" + bodyXml + "</b>").c_str());
  const TiXmlElement* root = doc.RootElement();
  const TiXmlElement* e = root ? root->FirstChildElement(name) : nullptr;
  return e && e->GetText() ? e->GetText() : "";
}

// Splits at "; ", which is why at moves on by two. For "JSESSIONID=s1; ROUTE=r1" the first end is
// 13 and the next pair starts at 15. A part without '=' becomes a name with an empty value, and a
// repeated name keeps its last value.
std::map<std::string, std::string> cookiePairs(const std::string& header) {
  std::map<std::string, std::string> pairs;
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find("; ", at);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(at, end - at);
    std::size_t equals = pair.find('=');
    pairs[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
    at = end + 2;
  }
  return pairs;
}

}  // namespace

// inner is inserted without escaping, so it must already be markup. This also lets tests pass on
// malformed bytes or deep nesting unchanged. The wrapper adds five element levels.
std::string znlResult(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xs:znl><xs:transaction><xs:response><xs:result><xs:get-s>" +
         inner + "</xs:get-s></xs:result></xs:response></xs:transaction></xs:znl>";
}

// Here xs:error takes the place of xs:result. The cause is plain text and is escaped.
std::string znlError(const std::string& cause) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xs:znl><xs:transaction><xs:response><xs:error>"
         "<xs:error-cause>" + xmlEscape(cause) + "</xs:error-cause></xs:error></xs:response></xs:transaction></xs:znl>";
}

CloudServiceDouble::CloudServiceDouble(const Options& options) : options_(options) {
  // Done before the server exists, because answer() uses the registry without a null check.
  if (!options_.tokens) options_.tokens = std::make_shared<TokenRegistry>();
  ScriptedHttpServer::Options server;
  server.address = options_.address;
  server.port = options_.port;
  server.certFile = options_.certFile;
  server.keyFile = options_.keyFile;
  // Comes last: from here on requests may arrive, and handle() needs the other members ready.
  server_.reset(new ScriptedHttpServer(server, [this](const HttpRequestRecord& r) { return handle(r); }));
}

// The server goes first, because its handler uses the lock and the maps of this object.
CloudServiceDouble::~CloudServiceDouble() { server_.reset(); }

std::string CloudServiceDouble::baseUrl() const {
  // The port comes from the server and not from the options, where 0 leaves the choice to the
  // system.
  return "https://" + options_.address + ":" + std::to_string(server_->port());
}

// The lock lets tests change the configuration while the server is answering. The device is
// copied, so later changes to the caller's object have no effect here.
void CloudServiceDouble::addDevice(const CloudDevice& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.push_back(device);
}
void CloudServiceDouble::addNetwork(const CloudNetwork& network) {
  std::lock_guard<std::mutex> lock(mutex_);
  networks_.push_back(network);
}
void CloudServiceDouble::setGetuserName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  getuserName_ = name;
}
void CloudServiceDouble::addAccount(const CloudAccount& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_.push_back(account);
}
void CloudServiceDouble::setSignInStatus(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  signInStatus_ = status;
}
// The key is a method, a body type for envelopes without a method, or "getznl:" plus a resource
// id. A second call for the same key replaces the cause.
void CloudServiceDouble::failMethod(const std::string& method, const std::string& cause) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[method] = cause;
}
// Only failures can be taken back this way. Entries for non-XML, raw body, missing result and
// status stay as long as the double lives.
void CloudServiceDouble::clearFailure(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.erase(method);
}
void CloudServiceDouble::nonXmlFor(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  nonXml_[method] = true;
}
void CloudServiceDouble::rawBodyFor(const std::string& method, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  rawBodies_[method] = body;
}
void CloudServiceDouble::withoutResultFor(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  withoutResult_[method] = true;
}
void CloudServiceDouble::statusFor(const std::string& method, int status, const std::string& location) {
  std::lock_guard<std::mutex> lock(mutex_);
  statuses_[method] = {status, location};
}
void CloudServiceDouble::setFraming(Framing framing) {
  std::lock_guard<std::mutex> lock(mutex_);
  framing_ = framing;
}
void CloudServiceDouble::signInWithoutSession(bool without) {
  std::lock_guard<std::mutex> lock(mutex_);
  withoutSession_ = without;
}
// held counts only while unframed is set.
void CloudServiceDouble::setUnframed(bool unframed, bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  unframed_ = unframed;
  held_ = held;
}
void CloudServiceDouble::dropMidList(bool drop) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropMidList_ = drop;
}
void CloudServiceDouble::setNonHttp(bool nonHttp) {
  std::lock_guard<std::mutex> lock(mutex_);
  nonHttp_ = nonHttp;
}
void CloudServiceDouble::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}
void CloudServiceDouble::setLinkUri(const std::string& uri) {
  std::lock_guard<std::mutex> lock(mutex_);
  linkUri_ = uri;
}

std::vector<CloudCall> CloudServiceDouble::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Empties the server's request log and the decoded calls one after the other, so call it between
// requests. Sessions stay, and a client that has signed in remains so.
void CloudServiceDouble::clearLog() {
  server_->clearRequests();
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

ScriptedReply CloudServiceDouble::handle(const HttpRequestRecord& request) {
  ScriptedReply reply;
  {
    // The lock ends with this block. handleSignIn and handleEnvelope take the same non-recursive
    // mutex, so holding it on the way there would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    reply.delay = delay_;
    // Goes before any routing, so sign-in and sign-out get these bytes too, after the configured
    // delay.
    if (nonHttp_) {
      reply.bytes = "SSH-2.0-x\r\n";
      return reply;
    }
  }
  std::string path = request.target;
  if (path == "/auth/j_spring_security_check") {
    ScriptedReply signIn = handleSignIn(request);
    // The helpers build a reply of their own, so the delay read above has to be copied over.
    signIn.delay = reply.delay;
    return signIn;
  }
  if (path == "/auth/j_spring_security_logout") {
    reply.bytes = httpReply(200, "OK", "", {{"Set-Cookie", "JSESSIONID=; Path=/; Max-Age=0"}});
    return reply;
  }
  // Any other target is treated as an envelope; its path is recorded in the call, not checked.
  ScriptedReply envelope = handleEnvelope(request);
  envelope.delay = reply.delay;
  return envelope;
}

ScriptedReply CloudServiceDouble::handleSignIn(const HttpRequestRecord& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  ScriptedReply reply;
  const std::string user = formField(request.body, "j_username");
  const std::string password = formField(request.body, "j_password");
  // The account of the options comes first and the added ones follow. The loop does not stop at a
  // match, so an added account with the same user and password wins and supplies its own account
  // name.
  std::vector<CloudAccount> accounts{CloudAccount{options_.user, options_.password, options_.accountName}};
  accounts.insert(accounts.end(), accounts_.begin(), accounts_.end());
  const CloudAccount* account = nullptr;
  for (const CloudAccount& a : accounts)
    if (a.user == user && a.password == password) account = &a;
  bool good = request.method == "POST" && request.header("Authorization") == "pemtiv" && account;
  // A status that was set beats the credentials. With 302 set, even a wrong password gets a
  // session, which then belongs to the user of the options.
  int status = signInStatus_ != 0 ? signInStatus_ : (good ? 200 : 401);
  const std::string accountName = account ? account->accountName : options_.accountName;
  std::vector<std::pair<std::string, std::string>> headers;
  if ((status == 200 || status == 302) && !withoutSession_) {
    // The counter is shared with the tokens of initiosession: sign-in s1, token io-2, next sign-in
    // s3. Tests should not expect consecutive session numbers.
    const std::string session = "s" + std::to_string(++sessions_);
    sessionAccounts_[session] = account ? account->user : options_.user;
    headers.emplace_back("Set-Cookie", "JSESSIONID=" + session + "; Path=/; Secure; HttpOnly");
    headers.emplace_back("Set-Cookie", "ROUTE=r1; Path=/");
  }
  // The account name is sent even when the session cookies are held back, so a client can see an
  // accepted sign-in without a session.
  if (status == 200 || status == 302) {
    if (!accountName.empty()) headers.emplace_back("P2P-Username", accountName);
    if (status == 302) headers.emplace_back("Location", "/index.html");
  }
  const char* reason = status == 200 ? "OK" : status == 302 ? "Found" : "Unauthorized";
  // The framing_ setting plays no part in sign-in replies; only this switch changes them.
  if (unframed_) {
    reply.bytes = unframedReply(status, reason, "body-bytes", headers);
    reply.holdOpen = held_;
  } else {
    reply.bytes = httpReply(status, reason, "", headers);
  }
  return reply;
}

ScriptedReply CloudServiceDouble::handleEnvelope(const HttpRequestRecord& request) {
  CloudCall call;
  call.path = request.target;
  call.cookie = request.header("Cookie");
  std::string envelope = formField(request.body, "request");
  TiXmlDocument doc;
  doc.Parse(envelope.c_str());
  const TiXmlElement* root = doc.RootElement();
  const TiXmlElement* body = root ? root->FirstChildElement("body") : nullptr;
  if (root && root->Attribute("moniker")) call.moniker = root->Attribute("moniker");
  if (root && root->Attribute("method")) call.method = root->Attribute("method");
  if (body && body->Attribute("type")) call.bodyType = body->Attribute("type");
  // The body is cut from the raw text and not from the parsed tree, so CDATA and escapes are
  // logged just as they were sent. Without a <body tag both searches for its end yield npos, and
  // bodyXml stays empty.
  std::size_t open = envelope.find('>', envelope.find("<body"));
  std::size_t close = envelope.rfind("</body>");
  if (open != std::string::npos && close != std::string::npos && close > open)
    call.bodyXml = envelope.substr(open + 1, close - open - 1);
  // The resource id lies in a second XML document, base64-encoded inside the value element. If a
  // step on the way fails, znlResource stays empty and only the plain "getznl" switches apply.
  if (call.method == "getznl") {
    std::string document = base64Decode(bodyText(call.bodyXml, "value"));
    TiXmlDocument znl;
    znl.Parse(document.c_str());
    const TiXmlElement* get = znl.RootElement() ? znl.RootElement()->FirstChildElement("xs:transaction") : nullptr;
    get = get ? get->FirstChildElement("xs:get") : nullptr;
    if (get && get->Attribute("resource-id")) call.znlResource = get->Attribute("resource-id");
  }
  // Exactly two cookies are accepted, so an additional one makes the request count as not signed
  // in. The count() tests come before operator[], which would otherwise insert the missing names.
  std::map<std::string, std::string> cookies = cookiePairs(call.cookie);
  bool signedIn = cookies.size() == 2 && cookies.count("JSESSIONID") && cookies.count("ROUTE") &&
                  cookies["ROUTE"] == "r1" && !cookies["JSESSIONID"].empty();
  // Decoding above needs only local data. From here to the return the lock is held, because
  // answer(), relayAnswer() and frame() use shared members without locking themselves.
  std::lock_guard<std::mutex> lock(mutex_);
  if (signedIn) {
    const auto session = sessionAccounts_.find(cookies["JSESSIONID"]);
    // A session id that is not in the map leaves the account empty, and such a call lists only
    // devices that are not tied to an account.
    if (session != sessionAccounts_.end()) call.account = session->second;
  }
  // Logged before any check, so calls() also contains requests that are refused or made to fail.
  calls_.push_back(call);
  std::string key = call.method.empty() ? call.bodyType : call.method;
  const std::string relayKey = "getznl:" + call.znlResource;
  // A failure or raw body for one relay document replaces the general key entirely. With
  // failMethod("getznl") and rawBodyFor("getznl:SystemInfo") both set, SystemInfo gets the raw
  // body and the other documents fail.
  if (call.method == "getznl" && (failures_.count(relayKey) || rawBodies_.count(relayKey))) key = relayKey;
  if (!root || !signedIn) return frame(znlError(root ? "Not signed in" : "Bad request"), false);
  // If several switches are set for one key, the first in this order decides: failure, non-XML,
  // status, raw body, missing result.
  if (failures_.count(key)) return frame(znlError(failures_[key]), false);
  if (nonXml_.count(key)) return frame("<html>Service unavailable", false);
  if (statuses_.count(key)) {
    const auto& status = statuses_[key];
    std::vector<std::pair<std::string, std::string>> headers;
    if (!status.second.empty()) headers.emplace_back("Location", status.second);
    ScriptedReply reply;
    // Does not go through frame(), so the framing switches leave status replies as they are.
    reply.bytes = httpReply(status.first, "Status", "", headers);
    return reply;
  }
  if (rawBodies_.count(key)) return frame(rawBodies_[key], false);
  // answer() takes this by reference and may set it as well, for an unknown device for example. It
  // runs even if the switch is already on, so a token is still issued although the text is
  // dropped.
  bool noResult = withoutResult_.count(key) > 0;
  std::string inner = answer(call, noResult);
  if (noResult)
    return frame("<?xml version=\"1.0\"?><xs:znl><xs:transaction><xs:response/></xs:transaction></xs:znl>", false);
  return frame(znlResult(inner), key == "getalldevices" && dropMidList_);
}

// Call with mutex_ held. A method or body type that is not handled gives an empty string, which
// still goes out as a result with nothing in it.
std::string CloudServiceDouble::answer(const CloudCall& call, bool& noResult) {
  std::ostringstream out;
  if (call.method == "getalldevices") {
    out << "<Device_Collection>";
    for (const CloudDevice& d : devices_) {
      // A device tied to an account is listed only in that account's sessions; one without an
      // account is listed in all.
      if (!d.account.empty() && d.account != call.account) continue;
      out << "<Device>";
      if (!d.username.empty()) out << element("username", d.username);
      if (!d.alias.empty()) out << element("alias", d.alias);
      if (!d.model.empty()) out << element("model", d.model);
      out << element("id", d.id) << element("serial", d.serial) << element("firmware_id", d.firmware);
      // A separate flag, because an empty smb_username element and an absent one are different
      // replies.
      if (d.withSmbUsername) out << element("smb_username", d.smbUsername);
      out << "<owner>" << element("User_Name", d.owner) << "</owner>";
      out << element("online", d.onlineText.empty() ? (d.online ? "true" : "false") : d.onlineText);
      out << "</Device>";
    }
    out << "</Device_Collection>";
  } else if (call.method == "getNetworks") {
    out << "<Networks_Collection>";
    for (const CloudNetwork& n : networks_)
      out << "<Network>" << element("name", n.name) << element("owner", n.owner) << "</Network>";
    out << "</Networks_Collection>";
  } else if (call.method == "getDeviceByNameUnrestricted") {
    std::string name = bodyText(call.bodyXml, "value");
    out << "<Device_Collection>";
    for (const CloudDevice& d : devices_)
      if (d.username == name)
        out << "<Device>" << element("id", d.id) << "<owner>" << element("User_Name", d.owner) << "</owner></Device>";
    out << "</Device_Collection>";
  } else if (call.method == "getuser") {
    out << "<User>" << element("User_Name", getuserName_) << "</User>";
  } else if (call.method == "getznl") {
    return relayAnswer(call, noResult);
  } else if (call.method == "initiosession") {
    out << "<Session>" << element("Server", "upload.example.test") << element("Token", "io-" + std::to_string(++sessions_))
        << "</Session>";
  } else if (call.method == "initlocalsession") {
    // The token comes from the shared registry, so a device double holding the same registry knows
    // it.
    out << "<LocalSession>" << element("Token", options_.tokens->issue()) << "</LocalSession>";
  } else if (call.bodyType == "createSharedLinks") {
    out << "<CreatedSharedLinks_Collection><SharedLink>" << element("Uri", linkUri_)
        << "</SharedLink></CreatedSharedLinks_Collection>";
  }
  return out.str();
}

std::string CloudServiceDouble::relayAnswer(const CloudCall& call, bool& noResult) {
  const std::string prefix = "/root/devices/", suffix = "/dbbroker";
  // The id is what lies between prefix and suffix, cut by length. "/root/devices/c1/dbbroker" has
  // 25 characters; less 14 and 9, two remain from position 14: "c1". A shorter moniker gives an
  // empty id.
  std::string id = call.moniker.size() > prefix.size() + suffix.size()
                       ? call.moniker.substr(prefix.size(), call.moniker.size() - prefix.size() - suffix.size())
                       : std::string();
  const CloudDevice* device = nullptr;
  // No early exit, so of several devices with one id the last added answers.
  for (const CloudDevice& d : devices_)
    if (d.id == id) device = &d;
  if (!device) {
    noResult = true;
    return "";
  }
  std::ostringstream out;
  if (call.znlResource == "SystemInfo") {
    if (device->systemInfoWithoutResult) noResult = true;
    out << "<SystemInfo>" << element("Model", device->model) << element("Serial", device->serial)
        << element("Firmware_Version", device->firmware) << "</SystemInfo>";
  } else {
    // Any resource other than SystemInfo and network_link_list is answered with the aggregates.
    bool links = call.znlResource == "network_link_list";
    const char* collection = links ? "network_link_collection" : "aggregate_collection";
    const char* entry = links ? "network_link" : "aggregate";
    out << "<" << collection << ">";
    for (const auto& link : links ? device->links : device->aggregates) {
      out << "<" << entry << ">" << element("ip", link.first);
      if (!link.second.empty()) out << element("state", link.second);
      out << "</" << entry << ">";
    }
    out << "</" << collection << ">";
  }
  return out.str();
}

// Call with mutex_ held. The cut-off reply comes before the unframed one, and framing_ counts only
// when neither applies.
ScriptedReply CloudServiceDouble::frame(const std::string& body, bool dropHalf) {
  ScriptedReply reply;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/xml;charset=UTF-8"}};
  if (dropHalf) {
    std::string full = httpReply(200, "OK", body, headers);
    // Cuts from the end, so the headers stay whole and the larger half of an odd body is sent: of
    // 1001 bytes, 500 are dropped and 501 go out.
    reply.bytes = full.substr(0, full.size() - body.size() / 2);
  } else if (unframed_) {
    reply.bytes = unframedReply(200, "OK", body, headers);
    reply.holdOpen = held_;
  } else if (framing_ == Framing::Chunked) {
    reply.bytes = chunkedReply(200, body, 100, headers);
  } else if (framing_ == Framing::CloseDelimited) {
    reply.bytes = closeDelimitedReply(200, body, headers);
  } else {
    reply.bytes = httpReply(200, "OK", body, headers);
  }
  return reply;
}

}  // namespace halvio::test
