// The media-server client against a scripted server, for what a real minidlna
// never sends: other statuses to the control check, broken or hostile Browse
// replies, ids with XML characters, resource URLs naming other hosts.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tinyxml.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>

#include "doubles/cloud/scripted_http_server.h"
#include "doubles/media/media_server_double.h"
#include "media/content_directory_client.h"
#include "platform/exchange_abort.h"

namespace {

using halvio::test::browseReply;
using halvio::test::mediaReply;
using halvio::test::MediaRequest;
using halvio::test::MediaServerDouble;
using halvio::test::soapReply;

// A loopback port with nothing listening on it.
std::string closedControlUrl() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ctl/ContentDir";
}

// The text of one element of a received Browse body, read with TinyXML.
std::string browseArgument(const MediaRequest& request, const char* name) {
  TiXmlDocument doc;
  doc.Parse(request.body.c_str(), nullptr, TIXML_ENCODING_UTF8);
  TiXmlHandle browse = TiXmlHandle(&doc).FirstChild("s:Envelope").FirstChild("s:Body").FirstChild("u:Browse");
  const TiXmlElement* element = browse.FirstChild(name).ToElement();
  return element && element->GetText() ? element->GetText() : "";
}

const char* const kFolderObjects =
    "<container id=\"64$0\" parentID=\"64\" childCount=\"1\"><dc:title>Sub</dc:title>"
    "<upnp:class>object.container.storageFolder</upnp:class></container>"
    "<item id=\"64$1\" parentID=\"64\"><dc:title>a</dc:title>"
    "<upnp:class>object.item.imageItem.photo</upnp:class>"
    "<res size=\"259\" protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM\">http://10.1.1.1:8200/MediaItems/27.jpg</res>"
    "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN\">http://10.1.1.1:8200/Resized/27.jpg</res></item>";

TEST(ContentDirectoryControlCheck, OnlyStatus400IsAControlPoint) {
  const struct {
    int status;
    bool expected;
  } cases[] = {{400, true}, {200, false}, {404, false}, {500, false}, {401, false}};
  for (const auto& c : cases) {
    MediaServerDouble server([&](const MediaRequest&) { return mediaReply(c.status, "Whatever"); });
    UPnP::ContentDirectoryClient client("127.0.0.1");
    EXPECT_EQ(c.expected, client.checkControlUrl(server.controlUrl())) << c.status;
    const auto requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ("/ctl/ContentDir", requests[0].target);
    EXPECT_EQ("", requests[0].body);
    EXPECT_EQ("", requests[0].header("SOAPACTION"));
  }
}

TEST(ContentDirectoryControlCheck, NoServerOrNoHttpIsNoControlPoint) {
  UPnP::ContentDirectoryClient client(nullptr);
  EXPECT_FALSE(client.checkControlUrl(closedControlUrl()));
  MediaServerDouble garbage([](const MediaRequest&) { return std::string("SSH-2.0-OpenSSH\r\n"); });
  EXPECT_FALSE(client.checkControlUrl(garbage.controlUrl()));
  MediaServerDouble silent([](const MediaRequest&) { return std::string(); });
  EXPECT_FALSE(client.checkControlUrl(silent.controlUrl()));
}

TEST(ContentDirectoryControlCheck, RecordFormUsesOnlyTheUrl) {
  MediaServerDouble server([](const MediaRequest&) { return mediaReply(400, "Bad Request"); });
  UPnP::ContentDirectoryClient client("127.0.0.1");
  EXPECT_TRUE(client.checkControlUrl(UPnP::ControlUrl{server.controlUrl(), "ignored:1", "/ignored"}));
  EXPECT_FALSE(client.checkControlUrl(UPnP::ControlUrl{closedControlUrl(), server.controlUrl(), ""}));
}

TEST(ContentDirectoryBrowse, SendsTheSoapActionAndTheIdEscaped) {
  MediaServerDouble server([](const MediaRequest&) { return browseReply("<item id=\"a&amp;b\"/>"); });
  UPnP::ContentDirectoryClient client("127.0.0.1");
  UPnP::Item item("a&b</ObjectID><x>");
  client.browse(server.controlUrl(), item, nullptr, 0, 0);
  const auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/ctl/ContentDir", requests[0].target);
  EXPECT_EQ("\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", requests[0].header("SOAPACTION"));
  EXPECT_EQ("text/xml; charset=\"utf-8\"", requests[0].header("Content-Type"));
  EXPECT_EQ("a&b</ObjectID><x>", browseArgument(requests[0], "ObjectID"));
  EXPECT_EQ("BrowseMetadata", browseArgument(requests[0], "BrowseFlag"));
  EXPECT_EQ("*", browseArgument(requests[0], "Filter"));
  EXPECT_EQ("a&b", item.id);  // filled from the reply
  EXPECT_FALSE(item.incomplete);
}

TEST(ContentDirectoryBrowse, AnIncompleteObjectReadsItsMetadataBeforeItsChildren) {
  MediaServerDouble server([](const MediaRequest& request) {
    if (request.body.find("BrowseMetadata") != std::string::npos) {
      return browseReply(
          "<container id=\"0\" parentID=\"-1\" childCount=\"2\"><dc:title>root</dc:title>"
          "<upnp:class>object.container.storageFolder</upnp:class></container>");
    }
    return browseReply(kFolderObjects);
  });
  UPnP::ContentDirectoryClient client("127.0.0.1");
  UPnP::Container root("0");
  UPnP::ItemList children;
  client.browse(server.controlUrl(), root, &children, 0, 0);

  const auto requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("BrowseMetadata", browseArgument(requests[0], "BrowseFlag"));
  EXPECT_EQ("BrowseDirectChildren", browseArgument(requests[1], "BrowseFlag"));
  EXPECT_EQ("0", browseArgument(requests[1], "ObjectID"));
  EXPECT_EQ("0", browseArgument(requests[1], "RequestedCount"));
  EXPECT_EQ("root", root.title);
  EXPECT_EQ(2, root.childCount);
  ASSERT_EQ(2u, children.size());
  EXPECT_EQ("Sub", children[0]->title);
  EXPECT_EQ(UPnP::Item::ContainerType, children[0]->type);
  EXPECT_EQ("a", children[1]->title);
  EXPECT_EQ(UPnP::Item::ImageType, children[1]->type);
  ASSERT_EQ(2u, children[1]->resources.size());
  EXPECT_EQ(259, children[1]->resources[0].size);

  // Now complete: one request, and the new children are appended.
  client.browse(server.controlUrl(), root, &children, 3, 7);
  const auto again = server.requests();
  ASSERT_EQ(3u, again.size());
  EXPECT_EQ("3", browseArgument(again[2], "StartingIndex"));
  EXPECT_EQ("7", browseArgument(again[2], "RequestedCount"));
  EXPECT_EQ(4u, children.size());
}

TEST(ContentDirectoryBrowse, AStatusOtherThan200ThrowsTheReasonPhrase) {
  MediaServerDouble server([](const MediaRequest&) {
    return mediaReply(500, "Internal Server Error", "<s:Envelope><s:Body><s:Fault/></s:Body></s:Envelope>");
  });
  UPnP::ContentDirectoryClient client("127.0.0.1");
  UPnP::Container folder("64");
  folder.incomplete = false;
  UPnP::ItemList children;
  try {
    client.browse(server.controlUrl(), folder, &children, 0, 0);
    FAIL() << "no error";
  } catch (const http::http_error& e) {
    EXPECT_STREQ("Internal Server Error", e.what());
  }
  EXPECT_TRUE(children.empty());
}

TEST(ContentDirectoryBrowse, RepliesWithoutAUsableResultGiveNoObjects) {
  const std::string replies[] = {
      soapReply("<s:Envelope><s:Body><u:BrowseResponse><NumberReturned>0</NumberReturned>"
                "</u:BrowseResponse></s:Body></s:Envelope>"),
      soapReply("<s:Envelope><s:Body><u:BrowseResponse><Result>&lt;DIDL-Lite&gt;&lt;item</Result>"
                "</u:BrowseResponse></s:Body></s:Envelope>"),
      soapReply("<s:Envelope><s:Body><u:BrowseResponse><Result></Result></u:BrowseResponse></s:Body></s:Envelope>"),
      mediaReply(200, "OK", "this is not XML"),
      mediaReply(200, "OK", ""),
  };
  for (const auto& reply : replies) {
    MediaServerDouble server([&](const MediaRequest&) { return reply; });
    UPnP::ContentDirectoryClient client("127.0.0.1");
    UPnP::Container folder("64");
    folder.incomplete = false;
    UPnP::ItemList children;
    EXPECT_NO_THROW(client.browse(server.controlUrl(), folder, &children, 0, 0)) << reply;
    EXPECT_TRUE(children.empty()) << reply;
    UPnP::Item item("64$1");
    EXPECT_NO_THROW(client.browse(server.controlUrl(), item, nullptr, 0, 0)) << reply;
    EXPECT_TRUE(item.incomplete);
  }
}

// Text the guarded XML reader refuses, in the envelope or in the DIDL-Lite
// document: no objects, as for any reply without a usable result.
TEST(ContentDirectoryBrowse, HostileXmlGivesNoObjects) {
  std::string deepObjects = std::string(kFolderObjects) + "<item id=\"64$9\">";
  for (int i = 0; i < 63; ++i) deepObjects += "<x>";
  for (int i = 0; i < 63; ++i) deepObjects += "</x>";
  deepObjects += "</item>";
  const std::pair<const char*, std::string> replies[] = {
      {"bytes that are not UTF-8 in a title", browseReply(std::string(kFolderObjects) +
                                                           "<item id=\"64$9\"><dc:title>\xC0\xAF</dc:title></item>")},
      {"a reply cut inside a sequence", soapReply("<s:Envelope><s:Body><u:BrowseResponse><Result>\xE2\x82")},
      {"DIDL-Lite nested past the limit", browseReply(deepObjects)},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.first);
    MediaServerDouble server([&](const MediaRequest&) { return reply.second; });
    UPnP::ContentDirectoryClient client("127.0.0.1");
    UPnP::Container folder("64");
    folder.incomplete = false;
    UPnP::ItemList children;
    EXPECT_NO_THROW(client.browse(server.controlUrl(), folder, &children, 0, 0));
    EXPECT_TRUE(children.empty());
  }
}

TEST(ContentDirectoryBrowse, AMalformedSizeFailsAfterTheObjectsBeforeIt) {
  MediaServerDouble server([](const MediaRequest&) {
    return browseReply(std::string(kFolderObjects) + "<item id=\"64$2\"><res size=\"12kB\">u</res></item>");
  });
  UPnP::ContentDirectoryClient client("127.0.0.1");
  UPnP::Container folder("64");
  folder.incomplete = false;
  UPnP::ItemList children;
  EXPECT_THROW(client.browse(server.controlUrl(), folder, &children, 0, 0), std::runtime_error);
  EXPECT_EQ(2u, children.size());
}

TEST(ContentDirectoryBrowse, AnOversizedReplyIsRefused) {
  MediaServerDouble server([](const MediaRequest&) {
    // 40 MiB announced: more than a Browse reply may hold.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 41943040\r\n\r\n<s:Envelope>");
  });
  UPnP::ContentDirectoryClient client("127.0.0.1");
  UPnP::Container folder("64");
  folder.incomplete = false;
  UPnP::ItemList children;
  try {
    client.browse(server.controlUrl(), folder, &children, 0, 0);
    FAIL() << "no error";
  } catch (const http::http_error& e) {
    EXPECT_EQ("the media server at 127.0.0.1:" + std::to_string(server.port()) + " sent a reply larger than 32 MiB",
              e.what());
  }
  EXPECT_TRUE(children.empty());
}

TEST(ContentDirectoryBrowse, NoServerThrowsARuntimeError) {
  UPnP::ContentDirectoryClient client("127.0.0.1");
  UPnP::Container root("0");
  UPnP::ItemList children;
  EXPECT_THROW(client.browse(closedControlUrl(), root, &children, 0, 0), std::runtime_error);
}

TEST(ContentDirectoryDownload, GoesToTheStoredAddressKeepingPortAndPath) {
  const std::string jpeg("\xFF\xD8 thumbnail bytes \x00\x01 \xFF\xD9", 24);
  MediaServerDouble server([&](const MediaRequest&) { return mediaReply(200, "OK", jpeg, "image/jpeg"); });
  const std::string port = std::to_string(server.port());
  UPnP::ContentDirectoryClient client("10.255.255.1");  // an address nobody answers
  client.setControlUrl("127.0.0.1");
  for (const std::string host : {"192.168.77.5", "nas.local"}) {
    std::vector<char> bytes;
    client.download("http://" + host + ":" + port + "/Resized/27.jpg?width=160,height=119", bytes);
    EXPECT_EQ(jpeg, std::string(bytes.begin(), bytes.end())) << host;
  }
  const auto requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("/Resized/27.jpg?width=160,height=119", requests[0].target);
  EXPECT_EQ("127.0.0.1:" + port, requests[0].header("Host"));
}

TEST(ContentDirectoryDownload, FailuresThrowAndSendNothingForForeignUrls) {
  MediaServerDouble server([](const MediaRequest&) { return mediaReply(404, "Not Found", "gone"); });
  UPnP::ContentDirectoryClient client("127.0.0.1");
  std::vector<char> bytes{'k', 'e', 'p', 't'};
  try {
    client.download("http://127.0.0.1:" + std::to_string(server.port()) + "/MediaItems/1.jpg", bytes);
    FAIL() << "no error";
  } catch (const http::http_error& e) {
    EXPECT_STREQ("Not Found", e.what());
  }
  for (const std::string& url : {std::string("file:///etc/passwd"), "https://127.0.0.1:" + std::to_string(server.port()) + "/x",
                                "127.0.0.1:" + std::to_string(server.port()) + "/x"}) {
    EXPECT_THROW(client.download(url, bytes), std::runtime_error) << url;
  }
  EXPECT_EQ(1u, server.requests().size());
  EXPECT_EQ("kept", std::string(bytes.begin(), bytes.end()));
}

TEST(ContentDirectoryClient, AddressChangesWhileRequestsRun) {
  MediaServerDouble server([](const MediaRequest&) { return mediaReply(200, "OK", "x", "image/jpeg"); });
  UPnP::ContentDirectoryClient client("127.0.0.1");
  const std::string url = "http://10.0.0.1:" + std::to_string(server.port()) + "/r";
  std::atomic<bool> done{false};
  std::thread changer([&] {
    while (!done) client.setControlUrl("127.0.0.1");
  });
  for (int i = 0; i < 20; ++i) {
    std::vector<char> bytes;
    client.download(url, bytes);
    EXPECT_EQ(1u, bytes.size());
  }
  done = true;
  changer.join();
  EXPECT_EQ("127.0.0.1", client.address());
  EXPECT_NE(std::string::npos, client.discoveryRequest().find("ST: urn:schemas-upnp-org:service:ContentDirectory:1\r\n"));
}

}  // namespace

// --- one deadline for the whole exchange

namespace trickle {

using halvio::test::HttpRequestRecord;
using halvio::test::ScriptedHttpServer;
using halvio::test::ScriptedReply;
using Clock = std::chrono::steady_clock;

// Browse replies that a server sends a byte a second: the head, a body by
// its length, and a body until the close; and one that never answers.
std::vector<std::pair<const char*, ScriptedReply>> slowReplies() {
  const std::string body = browseReply("");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
  const auto trickled = [](const std::string& bytes, const std::string& rest) {
    ScriptedReply reply;
    reply.bytes = bytes;
    reply.trickled = rest;
    return reply;
  };
  ScriptedReply silent;
  silent.silent = true;
  return {
      {"a head a byte a second", trickled("HTTP/1.1 20", "0 OK\r\n" + std::string(600, 'X'))},
      {"a body by its length a byte a second",
       trickled(head + "Content-Length: " + std::to_string(600) + "\r\n\r\n", std::string(600, ' '))},
      {"a body until the close a byte a second", trickled(head + "Connection: close\r\n\r\n", body)},
      {"no answer", silent},
  };
}

std::string controlUrlOf(const ScriptedHttpServer& server) {
  return "127.0.0.1:" + std::to_string(server.port()) + "/ctl/ContentDir";
}

// Each ends at the client's exchange limit as a whole, named as a server
// that did not answer within it; the probe says no media server.
TEST(ContentDirectoryDeadline, ASlowServerEndsTheExchangeAtTheLimit) {
  for (const auto& c : slowReplies()) {
    SCOPED_TRACE(c.first);
    const ScriptedReply canned = c.second;
    ScriptedHttpServer server(ScriptedHttpServer::Options(), [canned](const HttpRequestRecord&) { return canned; });
    UPnP::ContentDirectoryClient client("127.0.0.1");
    client.setExchangeLimit(std::chrono::milliseconds(2500));
    UPnP::Container folder("64");
    folder.incomplete = false;
    UPnP::ItemList children;
    const auto started = Clock::now();
    try {
      client.browse(controlUrlOf(server), folder, &children, 0, 0);
      ADD_FAILURE() << "no error";
    } catch (const http::http_error& e) {
      EXPECT_EQ("the media server at 127.0.0.1:" + std::to_string(server.port()) + " did not answer within 2.5 s",
                e.what());
    }
    // 600 bytes at a byte a second would take ten minutes.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
    EXPECT_FALSE(client.checkControlUrl(controlUrlOf(server)));
  }
}

// The check tells a server that is not there, or is no media server, from
// one that did not answer: only the latter is a failure of the server, and
// its cause names it.
TEST(ContentDirectoryControlCheck, TellsNoMediaServerFromOneThatDidNotAnswer) {
  UPnP::ContentDirectoryClient client(nullptr);
  client.setExchangeLimit(std::chrono::seconds(2));
  const auto answering = [](const std::string& bytes) {
    return [bytes](const HttpRequestRecord&) {
      ScriptedReply reply;
      reply.bytes = bytes;
      return reply;
    };
  };
  ScriptedHttpServer point(ScriptedHttpServer::Options(),
                           answering("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
  ScriptedHttpServer other(ScriptedHttpServer::Options(),
                           answering("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  ScriptedHttpServer garbage(ScriptedHttpServer::Options(), answering("SSH-2.0-OpenSSH\r\n"));
  ScriptedHttpServer silent(ScriptedHttpServer::Options(), [](const HttpRequestRecord&) {
    ScriptedReply reply;
    reply.silent = true;
    return reply;
  });
  const std::string closed = closedControlUrl();
  const auto named = [](const std::string& url) { return "the media server at " + url.substr(0, url.find('/')); };
  const struct {
    const char* what;
    std::string url;
    UPnP::ControlCheck::Outcome outcome;
    std::string cause;  // what it begins with
  } cases[] = {
      {"400", controlUrlOf(point), UPnP::ControlCheck::ControlPoint, ""},
      {"404", controlUrlOf(other), UPnP::ControlCheck::NoControlPoint, named(controlUrlOf(other)) + " answered with status 404"},
      {"not HTTP", controlUrlOf(garbage), UPnP::ControlCheck::NoControlPoint, named(controlUrlOf(garbage))},
      {"nothing listens", closed, UPnP::ControlCheck::NoControlPoint, named(closed) + ": connect: Connection refused"},
      {"silent", controlUrlOf(silent), UPnP::ControlCheck::NotAnswering,
       named(controlUrlOf(silent)) + " did not answer within 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UPnP::ControlCheck check = client.checkControl(c.url);
    EXPECT_EQ(c.outcome, check.outcome) << check.cause;
    EXPECT_EQ(0u, check.cause.find(c.cause)) << check.cause;
    if (c.cause.empty()) {
      EXPECT_EQ("", check.cause);
    }
  }
}

// Under a limit longer than the HTTP client's own 15 s a silent server
// still has the whole limit, and the check names that limit.
TEST(ContentDirectoryControlCheck, ASilentServerHasTheWholeLimit) {
  ScriptedHttpServer silent(ScriptedHttpServer::Options(), [](const HttpRequestRecord&) {
    ScriptedReply reply;
    reply.silent = true;
    return reply;
  });
  UPnP::ContentDirectoryClient client(nullptr);
  client.setExchangeLimit(std::chrono::seconds(16));
  const auto started = Clock::now();
  const UPnP::ControlCheck check = client.checkControl(controlUrlOf(silent));
  EXPECT_GE(Clock::now() - started, std::chrono::seconds(16));
  EXPECT_EQ(UPnP::ControlCheck::NotAnswering, check.outcome);
  EXPECT_NE(std::string::npos, check.cause.find(" did not answer within 16 s")) << check.cause;
}

// Several browses that share one end: once it has passed, the next one
// fails at once as unanswered, and sends nothing.
TEST(ContentDirectoryDeadline, ABrowsePastItsEndFailsAsUnanswered) {
  MediaServerDouble server([](const MediaRequest&) { return browseReply(""); });
  UPnP::ContentDirectoryClient client("127.0.0.1");
  client.setExchangeLimit(std::chrono::seconds(4));
  UPnP::Container folder("64");
  folder.incomplete = false;
  UPnP::ItemList children;
  client.browse(server.controlUrl(), folder, &children, 0, 0, Clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(1u, server.requests().size());
  try {
    client.browse(server.controlUrl(), folder, &children, 0, 0, Clock::now() - std::chrono::seconds(1));
    ADD_FAILURE() << "no error";
  } catch (const http::http_error& e) {
    EXPECT_EQ("the media server at 127.0.0.1:" + std::to_string(server.port()) + " did not answer within 4 s",
              e.what());
  }
  EXPECT_EQ(1u, server.requests().size());
}

TEST(ContentDirectoryDeadline, ARefusedConnectionNamesTheServer) {
  UPnP::ContentDirectoryClient client("127.0.0.1");
  UPnP::Container folder("64");
  folder.incomplete = false;
  UPnP::ItemList children;
  const std::string url = closedControlUrl();
  try {
    client.browse(url, folder, &children, 0, 0);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::errc::connection_refused, e.code());
    EXPECT_EQ("the media server at " + url.substr(0, url.find('/')) + ": connect: Connection refused",
              std::string(e.what()));
  }
}

// With no limit to speak of, a stop (halvio::abortExchanges, for good: in a
// child process) ends a browse of each slow server within a moment, as
// cancelled.
TEST(ContentDirectoryDeadlineDeathTest, AStopEndsABrowseOfASlowServer) {
  // The child runs this test again up to its case (its own peer, its own
  // network namespace): nothing is shared with this process's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : slowReplies()) {
    SCOPED_TRACE(c.first);
    const ScriptedReply canned = c.second;
    ScriptedHttpServer server(ScriptedHttpServer::Options(), [canned](const HttpRequestRecord&) { return canned; });
    const std::string url = controlUrlOf(server);
    EXPECT_EXIT(
        {
          UPnP::ContentDirectoryClient client("127.0.0.1");
          client.setExchangeLimit(std::chrono::hours(1));
          UPnP::Container folder("64");
          folder.incomplete = false;
          UPnP::ItemList children;
          std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            halvio::abortExchanges();
          });
          int code = 1;
          try {
            client.browse(url, folder, &children, 0, 0);
          } catch (const std::system_error& e) {
            code = e.code() == std::errc::operation_canceled ? 0 : 2;
          } catch (const std::exception& e) {
            code = 3;  // a failure other than the stop's
          }
          stopper.join();
          std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace trickle
