// Reading Browse replies: the SOAP envelope around the escaped DIDL-Lite text,
// and the objects inside it.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "media/didl_parser.h"

namespace {

// Checks the two stages that turn a Browse reply into objects: browseResultText lifts the Result
// text out of the SOAP envelope and unescapes it, then appendDidlObjects adds the objects in that
// text to a list, or updateFromDidl writes them into one existing object. Some tests feed a single
// stage with hand-written XML, and the BrowseReply tests chain the first two over a full server
// reply. Text that is not a whole document must return false and leave the output as it was, while
// a malformed number inside a well-formed document throws.
const std::string kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">";
// Closes, innermost first, the three elements kEnvelopeStart leaves open, so whatever stands
// between the two constants is a child of BrowseResponse.
const std::string kEnvelopeEnd = "</u:BrowseResponse></s:Body></s:Envelope>";

// Wraps the objects in a root that declares the dc and upnp prefixes, so a test can write dc:title
// without declaring it. The root takes up one nesting level, which the depth cases below count.
std::string didl(const std::string& objects) {
  return "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
         "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">\n" +
         objects + "</DIDL-Lite>";
}

TEST(BrowseResultText, UndoesTheEscapingOfTheResult) {
  std::string text;
  // Exactly one level of escaping may go: &amp;amp; becomes &amp;, not a bare ampersand. The
  // result is parsed as XML again in the next stage, where a bare ampersand would be malformed.
  ASSERT_TRUE(UPnP::browseResultText(
      kEnvelopeStart + "<Result>&lt;DIDL-Lite&gt; &amp;amp; &lt;/DIDL-Lite&gt;</Result>" + kEnvelopeEnd, text));
  EXPECT_EQ("<DIDL-Lite> &amp; </DIDL-Lite>", text);
}

TEST(BrowseResultText, MissingPartsGiveNoResult) {
  // After the three texts that are not whole documents, each case breaks one step of the path
  // Envelope, Body, BrowseResponse, Result: a different root, no Result, no BrowseResponse, no
  // Body. A Result found elsewhere in the tree must not count.
  const std::string cases[] = {
      "",
      "not xml at all",
      "<s:Envelope><s:Body>",  // cut short
      "<Other><s:Body><u:BrowseResponse><Result>x</Result></u:BrowseResponse></s:Body></Other>",
      "<s:Envelope><s:Body><u:BrowseResponse></u:BrowseResponse></s:Body></s:Envelope>",
      "<s:Envelope><s:Body><Result>x</Result></s:Body></s:Envelope>",
      "<s:Envelope><u:BrowseResponse><Result>x</Result></u:BrowseResponse></s:Envelope>",
  };
  for (const auto& body : cases) {
    std::string text = "untouched";
    EXPECT_FALSE(UPnP::browseResultText(body, text)) << body;
    EXPECT_EQ("untouched", text);
  }
  std::string text = "untouched";
  // An empty Result is still a Result: the call succeeds and overwrites the old text with an empty
  // string, so callers have to go by the return value and not by whether the text is empty.
  EXPECT_TRUE(UPnP::browseResultText(kEnvelopeStart + "<Result></Result>" + kEnvelopeEnd, text));
  EXPECT_EQ("", text);
}

TEST(AppendDidlObjects, ContainersAndItemsInDocumentOrderOthersSkipped) {
  UPnP::ItemList list;
  // The desc element sits between two wanted objects to show that skipping it neither ends the
  // walk nor leaves a gap: five lines of input give three entries, c1, i1, c2.
  ASSERT_TRUE(UPnP::appendDidlObjects(
      didl("<container id=\"c1\" childCount=\"2\"><dc:title>One</dc:title>"
           "<upnp:class>object.container.storageFolder</upnp:class></container>"
           "<desc id=\"d\">ignored</desc>"
           "<item id=\"i1\"><dc:title>Pic</dc:title><upnp:class>object.item.imageItem.photo</upnp:class></item>"
           "<container id=\"c2\"><upnp:class>object.container.storageFolder</upnp:class></container>"),
      list));
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("c1", list[0]->id);
  EXPECT_EQ("i1", list[1]->id);
  EXPECT_EQ("c2", list[2]->id);
  auto* first = dynamic_cast<UPnP::Container*>(list[0].get());
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(2, first->childCount);
  // The entry's dynamic type follows the element name: an item element must not come back as a
  // Container, whose childCount would mean nothing for it.
  EXPECT_EQ(nullptr, dynamic_cast<UPnP::Container*>(list[1].get()));
  EXPECT_EQ(UPnP::Item::ImageType, list[1]->type);
  auto* last = dynamic_cast<UPnP::Container*>(list[2].get());
  ASSERT_NE(nullptr, last);
  // The second container has no childCount attribute, and -1 marks that as unknown, distinct from
  // 0 for a folder known to be empty.
  EXPECT_EQ(-1, last->childCount);
}

TEST(AppendDidlObjects, AppendsToWhatTheListHolds) {
  UPnP::ItemList list;
  list.push_back(std::make_unique<UPnP::Item>("kept"));
  // An item with nothing but an id is enough to be appended; title, class and resources are
  // optional here.
  ASSERT_TRUE(UPnP::appendDidlObjects(didl("<item id=\"new\"/>"), list));
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("kept", list[0]->id);
  EXPECT_EQ("new", list[1]->id);
}

TEST(AppendDidlObjects, TextThatIsNotADocumentGivesNothing) {
  // The third text is cut after an opened item. That item must not reach the list, so the text has
  // to be found whole before objects are added.
  for (const char* text : {"", "   ", "<DIDL-Lite><item id=\"1\">", "plain words"}) {
    UPnP::ItemList list;
    EXPECT_FALSE(UPnP::appendDidlObjects(text, list)) << text;
    EXPECT_TRUE(list.empty());
  }
}

TEST(AppendDidlObjects, MalformedSizeFailsAfterTheObjectsBeforeIt) {
  UPnP::ItemList list;
  // The document itself is well-formed, so this is reported by an exception and not by false. The
  // size "five" stops the walk at the second item, and "after" is not reached.
  EXPECT_THROW(UPnP::appendDidlObjects(didl("<item id=\"ok\"><res size=\"5\">u</res></item>"
                                            "<item id=\"bad\"><res size=\"five\">u</res></item>"
                                            "<item id=\"after\"/>"),
                                       list),
               std::runtime_error);
  // Nothing is rolled back when the call throws: a caller that catches the error still holds the
  // objects read before it.
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("ok", list[0]->id);
}

TEST(AppendDidlObjects, KeepsWhiteSpaceAndUtf8InTitles) {
  UPnP::ItemList list;
  // The title holds the same letter twice, once as the character reference &#xE9; and once as the
  // raw bytes C3 A9. Both must come out as those two bytes, with the leading, doubled and trailing
  // spaces kept.
  ASSERT_TRUE(UPnP::appendDidlObjects(didl("<item id=\"1\"><dc:title>  two  spaces &#xE9;t\xC3\xA9 </dc:title></item>"), list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("  two  spaces \xC3\xA9t\xC3\xA9 ", list[0]->title);
}

// A Browse reply as minidlna 1.3.0 sends it for a folder with a subfolder, a
// photo and a WAV file.
const char* const kMinidlnaReply =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:BrowseResponse "
    "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>&lt;DIDL-Lite "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"&gt;\n"
    "&lt;container id=\"64$0\" parentID=\"64\" restricted=\"1\" searchable=\"1\" childCount=\"1\"&gt;"
    "&lt;dc:title&gt;Sub&lt;/dc:title&gt;&lt;upnp:class&gt;object.container.storageFolder&lt;/upnp:class&gt;"
    "&lt;upnp:storageUsed&gt;-1&lt;/upnp:storageUsed&gt;&lt;/container&gt;&lt;item id=\"64$1\" "
    "parentID=\"64\" restricted=\"1\"&gt;&lt;dc:title&gt;a&lt;/dc:title&gt;&lt;upnp:class&gt;"
    "object.item.imageItem.photo&lt;/upnp:class&gt;&lt;res size=\"259\" resolution=\"200x150\" "
    "protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
    "DLNA.ORG_FLAGS=00F00000000000000000000000000000\"&gt;http://127.0.0.1:8200/MediaItems/27.jpg&lt;/res&gt;"
    "&lt;res resolution=\"160x119\" protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;"
    "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=00F00000000000000000000000000000\"&gt;"
    "http://127.0.0.1:8200/Resized/27.jpg?width=160,height=119&lt;/res&gt;&lt;/item&gt;&lt;item "
    "id=\"64$2\" parentID=\"64\" restricted=\"1\"&gt;&lt;dc:title&gt;tone&lt;/dc:title&gt;"
    "&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;/upnp:class&gt;&lt;res size=\"3244\" "
    "duration=\"0:00:00.200\" bitrate=\"128000\" sampleFrequency=\"8000\" nrAudioChannels=\"1\" "
    "protocolInfo=\"http-get:*:audio/x-wav:*\"&gt;http://127.0.0.1:8200/MediaItems/28.wav&lt;/res&gt;"
    "&lt;/item&gt;&lt;/DIDL-Lite&gt;</Result>\n<NumberReturned>3</NumberReturned>\n"
    "<TotalMatches>3</TotalMatches>\n<UpdateID>0</UpdateID></u:BrowseResponse></s:Body></s:Envelope>";

TEST(BrowseReply, MinidlnaReplyGivesItsThreeObjects) {
  std::string text;
  // The output of the first stage goes unchanged into the second, which shows that the unescaped
  // text is itself a document the DIDL reader accepts.
  ASSERT_TRUE(UPnP::browseResultText(kMinidlnaReply, text));
  UPnP::ItemList list;
  ASSERT_TRUE(UPnP::appendDidlObjects(text, list));
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(UPnP::Item::ContainerType, list[0]->type);
  EXPECT_EQ(UPnP::Item::ImageType, list[1]->type);
  EXPECT_EQ(UPnP::Item::AudioType, list[2]->type);
  // The duration is kept as the text the server sent, not converted to a number. Using at() turns
  // a missing resource into an exception, and so a failed test, instead of an invalid read.
  EXPECT_EQ("0:00:00.200", list[2]->resources.at(0).duration);
}

// Every cut of the reply and of its DIDL-Lite text is refused or read; none
// throws or reads out of bounds (the suite runs under AddressSanitizer).
TEST(BrowseReply, EveryTruncationIsHandled) {
  const std::string reply = kMinidlnaReply;
  std::string full;
  ASSERT_TRUE(UPnP::browseResultText(reply, full));
  // Covers lengths 0 to size - 1; the uncut reply has already been read above.
  for (std::size_t length = 0; length < reply.size(); ++length) {
    std::string text;
    EXPECT_NO_THROW(UPnP::browseResultText(reply.substr(0, length), text)) << length;
  }
  for (std::size_t length = 0; length < full.size(); ++length) {
    UPnP::ItemList list;
    // Starts as false so that a throwing call, which leaves it unassigned, is also held to the
    // empty-list check below.
    bool read = false;
    EXPECT_NO_THROW(read = UPnP::appendDidlObjects(full.substr(0, length), list)) << length;
    if (!read) {
      EXPECT_TRUE(list.empty()) << length;
    }
    EXPECT_LE(list.size(), 3u) << length;
  }
}

TEST(UpdateFromDidl, LastElementWinsAndContainersKeepTheirCount) {
  UPnP::Container root("0");
  // The same call fills a Container's own childCount as well as the fields it shares with Item,
  // and it clears incomplete once metadata has been read.
  ASSERT_TRUE(UPnP::updateFromDidl(
      didl("<container id=\"0\" parentID=\"-1\" childCount=\"4\"><dc:title>root</dc:title>"
           "<upnp:class>object.container.storageFolder</upnp:class></container>"),
      root));
  EXPECT_FALSE(root.incomplete);
  EXPECT_EQ("root", root.title);
  EXPECT_EQ("-1", root.parentID);
  EXPECT_EQ(4, root.childCount);

  UPnP::Item item("x");
  // With two objects in the text the later one overwrites the earlier, so both the id and the
  // title come from "second"; the object's former id "x" is replaced too.
  ASSERT_TRUE(UPnP::updateFromDidl(didl("<item id=\"first\"/><item id=\"second\"><dc:title>S</dc:title></item>"), item));
  EXPECT_EQ("second", item.id);
  EXPECT_EQ("S", item.title);
}

TEST(UpdateFromDidl, TextThatIsNotADocumentLeavesTheObject) {
  UPnP::Item item("x");
  // An unclosed root is not a document, so the id stays and incomplete remains set, which tells
  // the caller that the metadata is still to be fetched.
  EXPECT_FALSE(UPnP::updateFromDidl("<DIDL-Lite>", item));
  EXPECT_TRUE(item.incomplete);
  EXPECT_EQ("x", item.id);
}

// Replies the guarded XML reader refuses, for each entry point: a multi-byte
// sequence cut at the end (the reader used to read past the buffer on it),
// bytes that are not UTF-8 (read as text before), nesting one level past the
// limit (read before) and nesting that used to overflow the stack. Each is
// answered like any other text that is not XML.
std::string deep(std::size_t levels) {
  // The opening and closing tags balance, for example deep(2) gives <x><x></x></x>, so a refusal
  // can only come from the depth and not from broken markup.
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "<x>";
  for (std::size_t i = 0; i < levels; ++i) text += "</x>";
  return text;
}

// One refused fragment, with the name that SCOPED_TRACE prints when its case fails. The fragment
// is a complete element apart from its fault, so it can be dropped into any element content.
struct Hostile {
  const char* name;
  std::string inner;  // placed beside the Result, or inside the first item
};

// The depth of 62 is chosen for hosts that already have three levels open: 3 + 62 = 65, one more
// than the 64 allowed. A host with a different depth would need another number here.
const Hostile kHostile[] = {
    {"sequence cut before markup", "<x>\xF0</x>"},
    {"overlong form", "<x>\xC0\xAF</x>"},
    {"surrogate", "<x>\xED\xA0\x80</x>"},
    {"stray continuation byte", "<x>\x80</x>"},
    {"one level past the limit", deep(62)},
    {"100,000 levels", deep(100000)},
};

TEST(BrowseResultText, RefusesHostileText) {
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    // Envelope, Body and BrowseResponse make three levels.
    std::string text = "untouched";
    // A good Result comes before the bad fragment, so a reader that stopped as soon as it had the
    // Result would wrongly return "a". The whole reply has to be accepted before the text is
    // handed out.
    EXPECT_FALSE(UPnP::browseResultText(kEnvelopeStart + "<Result>a</Result>" + h.inner + kEnvelopeEnd, text));
    EXPECT_EQ("untouched", text);
  }
  std::string text = "untouched";
  EXPECT_FALSE(UPnP::browseResultText(kEnvelopeStart + "<Result>a\xF0", text));  // ends inside the sequence
  EXPECT_EQ("untouched", text);
  // Here 3 + 61 = 64 levels sit exactly on the limit and are read, which together with the refused
  // 65 pins the boundary from both sides.
  EXPECT_TRUE(UPnP::browseResultText(kEnvelopeStart + "<Result>a</Result>" + deep(61) + kEnvelopeEnd, text));
  EXPECT_EQ("a", text);
}

TEST(AppendDidlObjects, RefusesHostileText) {
  for (const Hostile& h : kHostile) {
    // The fragment goes inside the first title and a sound second item follows, so the empty list
    // below shows that one bad spot refuses the whole text.
    SCOPED_TRACE(h.name);
    // DIDL-Lite, item and title make three levels.
    const std::string text = didl("<item id=\"1\"><dc:title>t" + h.inner + "</dc:title></item><item id=\"2\"/>");
    UPnP::ItemList list;
    EXPECT_FALSE(UPnP::appendDidlObjects(text, list));
    EXPECT_TRUE(list.empty());
    UPnP::Item item("x");
    EXPECT_FALSE(UPnP::updateFromDidl(text, item));
    EXPECT_TRUE(item.incomplete);
  }
  UPnP::ItemList list;
  EXPECT_FALSE(UPnP::appendDidlObjects("<DIDL-Lite><item id=\"1\"><dc:title>a\xF0", list));  // ends inside it
  // Again 3 + 61 = 64 levels, the deepest accepted. Elements nested inside a title do not become
  // objects, so the list gains one entry.
  EXPECT_TRUE(UPnP::appendDidlObjects(didl("<item id=\"1\"><dc:title>" + deep(61) + "</dc:title></item>"), list));
  EXPECT_EQ(1u, list.size());
}

}  // namespace
