// Which names and files of the photo folder are photos of the library.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "platform/photo_file_rules.h"

namespace halvio {
namespace {

TEST(PhotoFileRules, SmbFileNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", true},
      {"Ferien am Meer (2).jpeg", true},
      {"\xC3\xA9t\xC3\xA9.jpg", true},              // "été"
      {"\xF0\x9F\x93\xB7 photo.heic", true},        // a four-byte character
      {"", false},
      {".", false},
      {"..", false},
      {"a:b.jpg", false},
      {"a*b.jpg", false},
      {"a?b.jpg", false},
      {"a\"b.jpg", false},
      {"a<b.jpg", false},
      {"a>b.jpg", false},
      {"a|b.jpg", false},
      {"a\\b.jpg", false},
      {"a/b.jpg", false},
      {"tab\there.jpg", false},
      {std::string("nul\0.jpg", 8), false},
      {"trailing.jpg ", false},
      {"trailing.jpg.", false},
      {"\xC3(.jpg", false},                         // broken sequence
      {"\xC0\xAF.jpg", false},                      // overlong '/'
      {"\xED\xA0\x80.jpg", false},                  // a surrogate
      {"\xF4\x90\x80\x80.jpg", false},              // above U+10FFFF
      {std::string(251, 'a') + ".jpg", true},       // 255 bytes
      {std::string(252, 'a') + ".jpg", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.valid, isSmbFileName(c.name)) << c.name;
}

TEST(PhotoFileRules, ImageAndVideoExtensions) {
  for (const char* name : {"a.jpg", "a.JPG", "a.jpeg", "a.HEIC", "a.png", "a.dng", "a.CR2", "a.mov", "a.MP4",
                           "a.3gp", "a.webp", "archive.tar.jpg", "trail.jpg.", "trail2.jpg ", "a.jpg. .."}) {
    EXPECT_TRUE(hasPhotoOrVideoExtension(name)) << name;
  }
  for (const char* name : {"a.txt", "a.jpg.part", "jpg", ".jpg", "a.", "a", "a.xmp", "a.thm", "a.aae",
                           ".jpg.", "a. ", "...", " ", "a.txt."}) {
    EXPECT_FALSE(hasPhotoOrVideoExtension(name)) << name;
  }
}

// The extensions docs/photo-backup.md lists (its table's second column,
// each in backquotes) are exactly those the backup takes; a JPEG XL
// picture and a Photoshop document are not among them.
TEST(PhotoFileRules, ThePhotoBackupPageListsEveryExtensionTaken) {
  const char* source = std::getenv("HALVIO_SOURCE_DIR");  // set by CTest
  ASSERT_NE(source, nullptr);
  std::ifstream page(std::string(source) + "/docs/photo-backup.md");
  ASSERT_TRUE(page) << source << "/docs/photo-backup.md";
  std::set<std::string> listed;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind("| pictures |", 0) != 0 && line.rfind("| camera raw |", 0) != 0 &&
        line.rfind("| videos |", 0) != 0)
      continue;
    const std::string cell = line.substr(line.find('|', 1));
    for (std::size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
      const std::size_t end = cell.find('`', at + 1);
      ASSERT_NE(end, std::string::npos) << line;
      EXPECT_TRUE(listed.insert(cell.substr(at + 1, end - at - 1)).second) << "listed twice: " << line;
      at = end + 1;
    }
  }
  EXPECT_EQ(listed, photoAndVideoExtensions());
  for (const char* left : {"a.jxl", "a.psd"}) EXPECT_FALSE(hasPhotoOrVideoExtension(left)) << left;
}

TEST(PhotoFileRules, FilesStillBeingWritten) {
  const std::int64_t now = 1700000000;
  EXPECT_TRUE(isStillBeingWritten(now, now, 5));
  EXPECT_TRUE(isStillBeingWritten(now - 4, now, 5));
  EXPECT_FALSE(isStillBeingWritten(now - 5, now, 5));
  EXPECT_FALSE(isStillBeingWritten(now - 86400, now, 5));
  EXPECT_TRUE(isStillBeingWritten(now + 3, now, 5));       // a clock a little behind the file system
  EXPECT_FALSE(isStillBeingWritten(now + 86400, now, 5));  // a camera's wrong clock: taken as it is
}

}  // namespace
}  // namespace halvio
