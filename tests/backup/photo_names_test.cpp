// The names a photo takes in the backup folder.

#include <gtest/gtest.h>

#include "backup/photo_names.h"

namespace halvio::backup {
namespace {

TEST(PhotoNames, NumberedFinalAndTemporaryNames) {
  struct Row {
    const char* name;
    unsigned n;
    const char* final;
    const char* temporary0;
    const char* temporary2;
  };
  const Row rows[] = {
      {"IMG_0001.JPG", 0, "IMG_0001.JPG", ".IMG_0001.JPG.tmp", ".IMG_0001.JPG(2).tmp"},
      {"IMG_0001.JPG", 2, "IMG_0001 (2).JPG", ".IMG_0001 (2).JPG.tmp", ".IMG_0001 (2).JPG(2).tmp"},
      {"notes", 2, "notes (2)", ".notes (2).tmp", ".notes (2)(2).tmp"},
      {"a.b.c", 1, "a.b (1).c", ".a.b (1).c.tmp", ".a.b (1).c(2).tmp"},
      {".hidden", 1, " (1).hidden", ". (1).hidden.tmp", ". (1).hidden(2).tmp"},
      {"trailing.", 3, "trailing (3).", ".trailing (3)..tmp", ".trailing (3).(2).tmp"},
      {"IMG_0001.JPG", 9999, "IMG_0001 (9999).JPG", ".IMG_0001 (9999).JPG.tmp", ".IMG_0001 (9999).JPG(2).tmp"},
  };
  for (const Row& row : rows) {
    const std::string final = numberedName(row.name, row.n);
    EXPECT_EQ(row.final, final) << row.name << " " << row.n;
    EXPECT_EQ(row.temporary0, temporaryName(final, 0)) << final;
    EXPECT_EQ(row.temporary2, temporaryName(final, 2)) << final;
    EXPECT_TRUE(isTemporaryName(temporaryName(final, 0)));
    EXPECT_TRUE(isTemporaryName(temporaryName(final, 2)));
  }
}

TEST(PhotoNames, LeftoverPatternMatchesOnlyHiddenTmpFiles) {
  for (const char* name : {".a.tmp", "..tmp", ".IMG_0001.JPG(3).tmp"}) EXPECT_TRUE(isTemporaryName(name)) << name;
  for (const char* name : {"a.tmp", ".tmp", ".a.TMP", ".a.tmp.JPG", "", "."}) EXPECT_FALSE(isTemporaryName(name)) << name;
}

TEST(PhotoNames, NamesTheDeviceCannotStoreAreRefused) {
  for (const char* name : {"a\\b.JPG", "a:b.JPG", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "a/b", "", ".", ".."}) {
    EXPECT_FALSE(unstorableNameReason(name).empty()) << name;
  }
  for (const std::string& name : {std::string("a\x01" "b"), std::string("tab\there"), std::string("del\x7f"),
                                 std::string("nul\0x", 5)}) {
    const std::string reason = unstorableNameReason(name);
    EXPECT_EQ("The photo's name holds a control character, which the device does not allow", reason);
  }
  EXPECT_EQ("The photo's name \"a:b.JPG\" holds ':', which the device does not allow", unstorableNameReason("a:b.JPG"));
  for (const char* name : {"IMG_0001.JPG", ".hidden", "a b (1).c", "Ünïcödé.jpg", "..x", "x.."})
    EXPECT_EQ("", unstorableNameReason(name)) << name;
}

}  // namespace
}  // namespace halvio::backup
