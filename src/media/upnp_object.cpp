/*
 * Fills the in-memory objects from parsed XML elements. Each level's parse() first runs that of
 * its base and then adds its own part: common fields and resources, then the type from the class
 * text, then the child count. Missing attributes and texts become empty strings; only a malformed
 * resource size throws.
 */
#include "media/upnp_object.h"

#include <tinyxml.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace UPnP {
namespace {

std::string attributeOrEmpty(const TiXmlElement& element, const char* name) {
  const char* value = element.Attribute(name);
  return value ? std::string(value) : std::string();
}

std::string textOf(const TiXmlElement& element) {
  const char* text = element.GetText();
  return text ? std::string(text) : std::string();
}

// Sets field to the text of the first child named name; an absent child leaves
// the field as it was.
void assignChildText(const TiXmlElement& element, const char* name, std::string& field) {
  if (const TiXmlElement* child = element.FirstChildElement(name)) field = textOf(*child);
}

// The whole text as a signed 64-bit decimal number (an optional '-' or '+',
// then at least one digit, nothing else); throws on anything else, overflow
// included.
std::int64_t parseSize(const std::string& text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  if (pos == text.size()) throw std::runtime_error("Invalid resource size: " + text);
  std::uint64_t magnitude = 0;
  // A negative number may be one larger in magnitude, as INT64_MIN is -9223372036854775808 and
  // INT64_MAX is 9223372036854775807.
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') throw std::runtime_error("Invalid resource size: " + text);
    const unsigned digit = unsigned(c - '0');
    // Tests before multiplying, so magnitude never passes the limit. For a positive number at
    // 922337203685477580, a next digit 7 gives (limit - 7) / 10 = 922337203685477580 and passes,
    // while 8 gives 922337203685477579 and throws.
    if (magnitude > (limit - digit) / 10) throw std::runtime_error("Invalid resource size: " + text);
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return std::int64_t(magnitude);
  // The magnitude of INT64_MIN does not fit a positive int64_t, so it cannot be converted and then
  // negated like the others.
  return magnitude == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -std::int64_t(magnitude);
}

// The leading decimal digits of text as an int; no digits give 0, a count
// beyond the int range is held at INT_MAX.
int leadingCount(const char* text) {
  long long count = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    count = count * 10 + (*text - '0');
    // Leaving here also keeps the long long from overflowing on a long run of digits. "12 items"
    // gives 12, "-3" gives 0.
    if (count > INT_MAX) return INT_MAX;
  }
  return int(count);
}

int childCountOf(const TiXmlElement& element) {
  const char* value = element.Attribute("childCount");
  return value ? leadingCount(value) : -1;
}

bool startsWith(const std::string& text, const char* prefix) {
  // compare() clips the range to the text's length, so a text shorter than the prefix is simply
  // unequal.
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

int typeOfClass(const std::string& upnpClass) {
  if (startsWith(upnpClass, "object.item.videoItem")) return Item::VideoType;
  if (startsWith(upnpClass, "object.item.audioItem")) return Item::AudioType;
  if (startsWith(upnpClass, "object.item.imageItem")) return Item::ImageType;
  // The closing dot matters: "object.container.storageFolder" is a container, a bare
  // "object.container" is OtherType.
  if (startsWith(upnpClass, "object.container.")) return Item::ContainerType;
  return Item::OtherType;
}

}  // namespace

Resource::Resource(const TiXmlElement& res)
    : duration(attributeOrEmpty(res, "duration")),
      url(textOf(res)),
      protocolInfo(attributeOrEmpty(res, "protocolInfo")),
      resolution(attributeOrEmpty(res, "resolution")) {
  if (const char* value = res.Attribute("size")) size = parseSize(value);
}

Object::Object(std::string objectId) : id(std::move(objectId)) {}

Object::~Object() = default;

void Object::parse(const TiXmlElement& element) {
  incomplete = false;
  id = attributeOrEmpty(element, "id");
  parentID = attributeOrEmpty(element, "parentID");
  assignChildText(element, "dc:title", title);
  for (const TiXmlElement* res = element.FirstChildElement("res"); res;
       res = res->NextSiblingElement("res")) {
    // A malformed size throws out of parse() here: id, parentID, title and the resources already
    // appended stay, while date, album and artist are not reached.
    resources.emplace_back(*res);
  }
  assignChildText(element, "dc:date", date);
  assignChildText(element, "upnp:album", album);
  assignChildText(element, "upnp:artist", artist);
}

Item::Item(std::string objectId) : Object(std::move(objectId)) {}

Item::Item(const TiXmlElement& element) { parse(element); }

void Item::parse(const TiXmlElement& element) {
  // Reset first, so that an item parsed again from an element without a class does not keep its
  // earlier type.
  type = OtherType;
  Object::parse(element);
  if (const TiXmlElement* upnpClass = element.FirstChildElement("upnp:class")) {
    type = typeOfClass(textOf(*upnpClass));
  }
}

std::string Item::thumbnailUrl() const {
  if (type != ImageType) return std::string();
  for (const Resource& resource : resources)
    if (resource.protocolInfo.find("DLNA.ORG_PN=JPEG_TN") != std::string::npos) return resource.url;
  return std::string();
}

Container::Container(std::string objectId) : Item(std::move(objectId)) { type = ContainerType; }

Container::Container(const TiXmlElement& element) : Item(std::string("0")) {
  type = ContainerType;
  parse(element);
}

// Not virtual: a call through an Item reference runs Item::parse and leaves childCount as it was.
void Container::parse(const TiXmlElement& element) {
  Item::parse(element);
  childCount = childCountOf(element);
}

}  // namespace UPnP
