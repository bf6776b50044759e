// The DIDL-Lite object model: what one element puts into an object, and what
// an element without a child leaves as it was.

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <stdexcept>
#include <string>

#include "media/upnp_object.h"

namespace {

// Parses one element (namespaced names as the media server writes them).
class Element {
 public:
  // The XML must hold a root element. A parse error is recorded as a test failure but does not
  // stop the constructor, and operator* dereferences the root without a check. TinyXML does not
  // resolve namespaces, so "upnp:class" is an ordinary element name and the snippets need no xmlns
  // declarations.
  explicit Element(const std::string& xml) {
    m_doc.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UTF8);
    EXPECT_FALSE(m_doc.Error()) << m_doc.ErrorDesc() << " in " << xml;
  }
  // The reference points into m_doc and is valid only as long as this Element. A temporary, as in
  // item(*Element(xml)), lives to the end of the full expression, which covers the parse.
  const TiXmlElement& operator*() const { return *m_doc.RootElement(); }

 private:
  TiXmlDocument m_doc;
};

// The class is inserted without escaping, so it must be free of markup characters. An empty string
// gives a class element with no text, which is a different case from an item without the element.
std::string itemOfClass(const std::string& upnpClass) {
  return "<item id=\"7\"><upnp:class>" + upnpClass + "</upnp:class></item>";
}

TEST(UpnpItem, TypeComesFromTheClassPrefixInOrder) {
  // The container prefix includes its final full stop: "object.container." matches, while
  // "object.container" falls through to OtherType.
  const struct {
    const char* upnpClass;
    int type;
  } cases[] = {
      {"object.item.videoItem", UPnP::Item::VideoType},
      {"object.item.videoItem.movie", UPnP::Item::VideoType},
      {"object.item.audioItem.musicTrack", UPnP::Item::AudioType},
      {"object.item.imageItem.photo", UPnP::Item::ImageType},
      {"object.container.storageFolder", UPnP::Item::ContainerType},
      {"object.container.", UPnP::Item::ContainerType},
      {"object.container", UPnP::Item::OtherType},  // no final full stop
      {"object.item.playlistItem", UPnP::Item::OtherType},
      {"Object.item.imageItem", UPnP::Item::OtherType},  // case counts
      {"", UPnP::Item::OtherType},
  };
  for (const auto& c : cases) {
    UPnP::Item item(*Element(itemOfClass(c.upnpClass)));
    EXPECT_EQ(c.type, item.type) << c.upnpClass;
  }
}

TEST(UpnpItem, WithoutClassTheTypeIsOtherEvenWhenItWasSet) {
  UPnP::Item item(*Element(itemOfClass("object.item.imageItem")));
  ASSERT_EQ(UPnP::Item::ImageType, item.type);
  // The second parse runs on the same object, so ImageType would survive if the type were treated
  // like the title, which an absent child leaves alone.
  item.parse(*Element("<item id=\"8\"/>"));
  EXPECT_EQ(UPnP::Item::OtherType, item.type);
}

TEST(UpnpItem, MadeFromAnIdIsIncompleteAndEmpty) {
  UPnP::Item item("64$1");
  EXPECT_EQ("64$1", item.id);
  EXPECT_TRUE(item.incomplete);
  EXPECT_EQ(UPnP::Item::OtherType, item.type);
  EXPECT_TRUE(item.title.empty() && item.parentID.empty() && item.resources.empty());

  // A container made from an id has its type before any class is parsed, and -1 stands for a count
  // that is not known, as distinct from 0.
  UPnP::Container container("0");
  EXPECT_EQ("0", container.id);
  EXPECT_TRUE(container.incomplete);
  EXPECT_EQ(UPnP::Item::ContainerType, container.type);
  EXPECT_EQ(-1, container.childCount);
}

TEST(UpnpItem, ParseFillsEveryFieldAndResourcesInDocumentOrder) {
  UPnP::Item item(*Element(
      "<item id=\"64$1\" parentID=\"64\" restricted=\"1\">"
      "<dc:title>a</dc:title><upnp:class>object.item.imageItem.photo</upnp:class>"
      "<dc:date>2024-05-01T10:00:00</dc:date><upnp:album>Trip</upnp:album><upnp:artist>Ann</upnp:artist>"
      "<res size=\"2048\" resolution=\"200x150\" protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM\">"
      "http://10.0.0.2:8200/MediaItems/27.jpg</res>"
      "<res resolution=\"160x119\" duration=\"0:00:01\" protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN\">"
      "http://10.0.0.2:8200/Resized/27.jpg?width=160,height=119</res></item>"));
  EXPECT_FALSE(item.incomplete);
  EXPECT_EQ("64$1", item.id);
  EXPECT_EQ("64", item.parentID);
  EXPECT_EQ("a", item.title);
  EXPECT_EQ("2024-05-01T10:00:00", item.date);
  EXPECT_EQ("Trip", item.album);
  EXPECT_EQ("Ann", item.artist);
  ASSERT_EQ(2u, item.resources.size());
  EXPECT_EQ(2048, item.resources[0].size);
  EXPECT_EQ("200x150", item.resources[0].resolution);
  EXPECT_EQ("http://10.0.0.2:8200/MediaItems/27.jpg", item.resources[0].url);
  EXPECT_EQ("", item.resources[0].duration);
  // The second res has no size attribute, and that reads as 0 instead of failing the parse.
  EXPECT_EQ(0, item.resources[1].size);
  EXPECT_EQ("0:00:01", item.resources[1].duration);
  EXPECT_NE(std::string::npos, item.resources[1].protocolInfo.find("DLNA.ORG_PN=JPEG_TN"));
  EXPECT_EQ("http://10.0.0.2:8200/Resized/27.jpg?width=160,height=119", item.resources[1].url);
}

TEST(UpnpItem, AbsentChildrenKeepTheirFieldsAndEmptyOnesClearThem) {
  UPnP::Item item(*Element(
      "<item id=\"1\" parentID=\"0\"><dc:title>Old</dc:title><dc:date>2020</dc:date>"
      "<upnp:album>A</upnp:album><upnp:artist>B</upnp:artist></item>"));
  // One parse covers three cases: the empty date element clears "2020", the absent title keeps
  // "Old", and the absent parentID attribute replaces "0" with an empty string.
  item.parse(*Element("<item id=\"2\"><dc:date/></item>"));
  EXPECT_EQ("2", item.id);
  EXPECT_EQ("", item.parentID);  // attributes are always taken
  EXPECT_EQ("Old", item.title);
  EXPECT_EQ("", item.date);
  EXPECT_EQ("A", item.album);
  EXPECT_EQ("B", item.artist);

  UPnP::Item fresh(*Element("<item id=\"3\"/>"));
  EXPECT_EQ("", fresh.title);
}

TEST(UpnpItem, ParsingTwiceHoldsTheResourcesTwice) {
  Element element("<item id=\"1\"><res size=\"1\">u1</res><res size=\"2\">u2</res></item>");
  UPnP::Item item(*element);
  // Each parse appends to the resources, giving u1, u2, u1, u2, so index 2 is u1 again and index 3
  // has size 2.
  item.parse(*element);
  ASSERT_EQ(4u, item.resources.size());
  EXPECT_EQ("u1", item.resources[2].url);
  EXPECT_EQ(2, item.resources[3].size);
}

TEST(UpnpItem, MalformedSizeFailsTheParse) {
  // The whole attribute must be a number that fits 64 signed bits: "12ab" fails despite its
  // leading digits, and an empty size fails though an absent one reads as 0. The exception must
  // derive from std::runtime_error; std::invalid_argument and std::out_of_range do not, so letting
  // them escape would fail this test.
  for (const char* size : {"12ab", "abc", "", "-", "99999999999999999999"}) {
    const std::string xml = std::string("<item id=\"1\"><res size=\"") + size + "\">u</res></item>";
    EXPECT_THROW(UPnP::Item{*Element(xml)}, std::runtime_error) << size;
  }
  UPnP::Item negative(*Element("<item id=\"1\"><res size=\"-5\">u</res></item>"));
  EXPECT_EQ(-5, negative.resources[0].size);
  UPnP::Item large(*Element("<item id=\"1\"><res size=\"9223372036854775807\">u</res></item>"));
  EXPECT_EQ(INT64_MAX, large.resources[0].size);
}

TEST(UpnpContainer, ChildCountFromTheAttribute) {
  // Unlike a resource's size, a bad count never throws: leading digits are used ("7x" gives 7),
  // text without digits and negative numbers give 0, and a value too large is held at INT32_MAX.
  // Only an absent attribute gives -1.
  const struct {
    const char* attribute;  // null: absent
    int childCount;
  } cases[] = {
      {"12", 12}, {nullptr, -1}, {"", 0}, {"x", 0}, {"7x", 7}, {"-3", 0}, {"99999999999", INT32_MAX},
  };
  for (const auto& c : cases) {
    std::string xml = "<container id=\"64\"";
    // A null entry leaves the attribute out altogether, while "" writes childCount="", and the two
    // expect different results, -1 and 0.
    if (c.attribute) xml += std::string(" childCount=\"") + c.attribute + "\"";
    xml += "><upnp:class>object.container.storageFolder</upnp:class></container>";
    UPnP::Container container(*Element(xml));
    EXPECT_EQ(c.childCount, container.childCount) << (c.attribute ? c.attribute : "(absent)");
    EXPECT_EQ(UPnP::Item::ContainerType, container.type);
  }
}

TEST(UpnpContainer, ParseReplacesTheCountAndTheTypeFollowsTheClass) {
  UPnP::Container container(*Element(
      "<container id=\"64\" parentID=\"0\" childCount=\"12\"><dc:title>Browse Folders</dc:title>"
      "<upnp:class>object.container.storageFolder</upnp:class></container>"));
  EXPECT_EQ("64", container.id);
  EXPECT_EQ(12, container.childCount);
  EXPECT_FALSE(container.incomplete);
  // Without the attribute the count goes from 12 back to -1 instead of keeping its old value. The
  // class lacks the final full stop, so even a Container object ends up as OtherType, while the
  // absent title stays.
  container.parse(*Element("<container id=\"64\"><upnp:class>object.container</upnp:class></container>"));
  EXPECT_EQ(-1, container.childCount);
  EXPECT_EQ(UPnP::Item::OtherType, container.type);
  EXPECT_EQ("Browse Folders", container.title);
}

TEST(UpnpContainer, CopiedIntoAnItemKeepsEverythingButTheCount) {
  UPnP::Container container(*Element(
      "<container id=\"64$0\" parentID=\"64\" childCount=\"3\"><dc:title>Sub</dc:title>"
      "<upnp:class>object.container.storageFolder</upnp:class><res size=\"9\">r</res></container>"));
  // The copy is a plain Item, yet its type field still says ContainerType, so that field and not
  // the C++ class tells what the object describes.
  UPnP::Item copy(container);
  EXPECT_EQ(UPnP::Item::ContainerType, copy.type);
  EXPECT_EQ("Sub", copy.title);
  EXPECT_EQ("64", copy.parentID);
  ASSERT_EQ(1u, copy.resources.size());
  EXPECT_EQ(9, copy.resources[0].size);
  // Changing the original after the copy shows whether the two share resource storage; the copy
  // must still hold "r".
  container.resources[0].url = "changed";  // a deep copy
  EXPECT_EQ("r", copy.resources[0].url);
}

}  // namespace
