#pragma once

// The media server's DIDL-Lite objects, in memory. The media-server client
// (media/content_directory_client.h) makes and fills them from Browse replies;
// a File keeps a shared Item for its media-server counterpart and picks its
// thumbnail among the item's resources.
//
// Plain values: every type copies deeply (resources included) and holds no
// lock; an object may be read from several threads once nobody writes it.
// Copying a Container into an Item keeps the Item part (type 1) and drops the
// child count, which is how a container is kept where an Item is expected.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TiXmlElement;

namespace UPnP {

// One "res" element of an object: a way to fetch the object or a rendition of
// it (the thumbnail carries "DLNA.ORG_PN=JPEG_TN" in its protocol info).
struct Resource {
  std::string duration;      // "duration" attribute, empty when absent
  std::string url;           // the element's text, empty when it has none
  std::string protocolInfo;  // "protocolInfo" attribute, empty when absent
  std::string resolution;    // "resolution" attribute, empty when absent
  std::int64_t size = 0;     // "size" attribute, 0 when absent

  Resource() = default;
  // Reads a "res" element. Throws std::runtime_error when "size" is present
  // and is not a signed 64-bit decimal number.
  explicit Resource(const TiXmlElement& res);
};

// The fields every DIDL-Lite object has. Its only virtual operation is the
// destructor, so objects can be held and released through an Object pointer.
class Object {
 public:
  std::vector<Resource> resources;  // "res" children, in document order
  std::string id;                   // "id" attribute
  std::string parentID;             // "parentID" attribute
  std::string title;                // text of "dc:title"
  std::string date;                 // text of "dc:date"
  std::string album;                // text of "upnp:album"
  std::string artist;               // text of "upnp:artist"
  // True for an object made from an id alone (its metadata still to be read),
  // false once it has been filled from a DIDL-Lite element.
  bool incomplete = true;

  Object() = default;
  explicit Object(std::string objectId);
  virtual ~Object();
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
  Object(Object&&) = default;
  Object& operator=(Object&&) = default;

  // Fills the fields from one DIDL-Lite element: id and parentID always (empty
  // when absent); title, date, album and artist only when their child element
  // is present (an empty element gives an empty text); every "res" child is
  // appended, so parsing twice holds the resources twice. Sets incomplete to
  // false. Throws std::runtime_error for a malformed "size"; the fields read
  // before it keep their new values.
  void parse(const TiXmlElement& element);
};

// An object with a kind, from its "upnp:class".
class Item : public Object {
 public:
  enum Type : int { OtherType = 0, ContainerType = 1, ImageType = 2, AudioType = 3, VideoType = 4 };

  int type = OtherType;

  // Made from an id alone: incomplete, empty texts, no resources, type 0.
  explicit Item(std::string objectId = std::string());
  // (TinyXML elements convert from text: this keeps Item("0") unambiguous.)
  explicit Item(const char* objectId) : Item(std::string(objectId)) {}
  // As from an empty id, then parse(element).
  explicit Item(const TiXmlElement& element);

  // type := 0, Object::parse, then the type from the first "upnp:class" child:
  // a case-sensitive prefix test for "object.item.videoItem" (4),
  // "object.item.audioItem" (3), "object.item.imageItem" (2) and
  // "object.container." (1), in this order; anything else is 0.
  void parse(const TiXmlElement& element);

  bool isContainer() const { return type == ContainerType; }
  // The URL of an image item's JPEG thumbnail: its first resource whose
  // protocol info names the profile "DLNA.ORG_PN=JPEG_TN"; empty for any
  // other item and for an image without one.
  std::string thumbnailUrl() const;
};

// A folder of the media server.
class Container : public Item {
 public:
  // The leading decimal digits of "childCount" (none give 0); -1 when the
  // attribute is absent.
  int childCount = -1;

  // Made from an id alone: as Item, with type 1 and child count -1.
  explicit Container(std::string objectId);
  explicit Container(const char* objectId) : Container(std::string(objectId)) {}
  // As from the id "0", then Item::parse and the child count: the type comes
  // from the element's class like any item's, so a "container" element whose
  // class is not "object.container." has type 0.
  explicit Container(const TiXmlElement& element);

  // Item::parse, then the child count from the element.
  void parse(const TiXmlElement& element);
};

// The children a Browse hands back, in document order: owned items, the
// containers among them as Container objects (type 1). The caller may reorder,
// copy from and release it.
using ItemList = std::vector<std::unique_ptr<Item>>;

}  // namespace UPnP
