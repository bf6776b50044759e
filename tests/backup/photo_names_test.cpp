// The names a photo takes in the backup folder.

#include <gtest/gtest.h>

#include "backup/photo_names.h"
#include "platform/photo_file_rules.h"

#include <string>
#include <vector>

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
    EXPECT_EQ(row.temporary0, temporaryName(row.name, row.n, 0)) << final;
    EXPECT_EQ(row.temporary2, temporaryName(row.name, row.n, 2)) << final;
    for (unsigned k : {0u, 2u}) {
      EXPECT_TRUE(isTemporaryName(temporaryName(row.name, row.n, k)));
      EXPECT_TRUE(isTemporaryNameOf(temporaryName(row.name, row.n, k), row.name)) << row.name << " " << row.n;
    }
  }
}

// Names near the device's 255 bytes: the numbered and temporary forms lose
// the end of the base (never part of a UTF-8 character), keep the number and
// the extension, and always fit.
TEST(PhotoNames, LongNamesKeepTheirNumberAndExtensionWithin255Bytes) {
  const std::string u = "\xC3\xBC";  // u-umlaut, two bytes
  const std::string a241(241, 'a');
  struct Row {
    std::string name;
    unsigned n;
    std::string final;
    std::string temporary0;
  };
  const std::vector<Row> rows = {
      // 251 bytes: the name fits, its temporary name (+5) does not.
      {std::string(247, 'b') + ".JPG", 0, std::string(247, 'b') + ".JPG", "." + std::string(246, 'b') + ".JPG.tmp"},
      {std::string(247, 'b') + ".JPG", 1, std::string(247, 'b') + " (1).JPG",  // 255 bytes exactly
       "." + std::string(242, 'b') + " (1).JPG.tmp"},
      // 255 bytes, a two-digit number.
      {std::string(251, 'c') + ".JPG", 12, std::string(246, 'c') + " (12).JPG",
       "." + std::string(241, 'c') + " (12).JPG.tmp"},
      // No extension.
      {std::string(253, 'd'), 3, std::string(251, 'd') + " (3)", "." + std::string(246, 'd') + " (3).tmp"},
      // The cut would split a two-byte character: the character goes whole.
      {a241 + u + u + ".JPG", 1, a241 + u + u + " (1).JPG", "." + a241 + " (1).JPG.tmp"},
      // All extension (the only dot comes first): the end of the extension goes.
      {"." + std::string(254, 'e'), 1, " (1)." + std::string(250, 'e'), ". (1)." + std::string(245, 'e') + ".tmp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.size());
    EXPECT_EQ(row.final, numberedName(row.name, row.n));
    EXPECT_EQ(row.temporary0, temporaryName(row.name, row.n, 0));
    for (unsigned k : {0u, 1u, 99u}) {
      const std::string temporary = temporaryName(row.name, row.n, k);
      EXPECT_LE(temporary.size(), kMaxNameBytes) << temporary;
      EXPECT_TRUE(isTemporaryNameOf(temporary, row.name)) << temporary;
    }
  }
}

// Only the exact temporary names of a photo count as that photo's.
TEST(PhotoNames, TemporaryNamesOfAPhotoAreRecognisedExactly) {
  struct Row {
    const char* name;
    const char* photo;
    bool ours;
  };
  const Row rows[] = {
      {".IMG_0001.JPG.tmp", "IMG_0001.JPG", true},
      {".IMG_0001 (2).JPG.tmp", "IMG_0001.JPG", true},
      {".IMG_0001 (2).JPG(3).tmp", "IMG_0001.JPG", true},
      {".IMG_0001.JPG(1).tmp", "IMG_0001.JPG", true},
      {".notes (2).tmp", "notes", true},
      {".a(1)(1).tmp", "a(1)", true},   // k = 1 of "a(1)"
      {".a(1)(1).tmp", "a", false},      // no such reading for "a"
      {".a(1).tmp", "a", true},          // k = 1 of "a"
      {".a(1).tmp", "a(1)", true},       // k = 0 of "a(1)"
      {".my-notes.tmp", "IMG_0001.JPG", false},
      {".IMG_0001.JPG.tmp", "IMG_0002.JPG", false},
      {".IMG_0001 (02).JPG.tmp", "IMG_0001.JPG", false},  // not a number we write
      {".IMG_0001 (0).JPG.tmp", "IMG_0001.JPG", false},
      {".IMG_0001.JPG(0).tmp", "IMG_0001.JPG", false},
      {".IMG_0001.JPG(01).tmp", "IMG_0001.JPG", false},
      {".IMG_0001(2).JPG.tmp", "IMG_0001.JPG", false},    // no space: not our numbering
      {".IMG_0001 (2)x.JPG.tmp", "IMG_0001.JPG", false},
      {"IMG_0001.JPG.tmp", "IMG_0001.JPG", false},        // not hidden
      {".IMG_0001.JPG.TMP", "IMG_0001.JPG", false},
      {".IMG_0001.JPG", "IMG_0001.JPG", false},
  };
  for (const Row& row : rows) EXPECT_EQ(row.ours, isTemporaryNameOf(row.name, row.photo)) << row.name << " / " << row.photo;
}

TEST(PhotoNames, LeftoverPatternMatchesOnlyHiddenTmpFiles) {
  for (const char* name : {".a.tmp", "..tmp", ".IMG_0001.JPG(3).tmp"}) EXPECT_TRUE(isTemporaryName(name)) << name;
  for (const char* name : {"a.tmp", ".tmp", ".a.TMP", ".a.tmp.JPG", "", "."}) EXPECT_FALSE(isTemporaryName(name)) << name;
}

// A photo is stored under the last segment of its path, each character the
// device cannot hold replaced by '_'; a storable name stays exactly as it is
// (photos backed up before keep their names).
TEST(PhotoNames, ADeviceNameIsTheLastSegmentWithWhatTheDeviceCannotHoldReplaced) {
  struct Row {
    std::string photo;
    std::string stored;
  };
  const Row rows[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"2024/05/IMG_0001.JPG", "IMG_0001.JPG"},
      {"sub1/same.jpg", "same.jpg"},
      {"name:colon.jpg", "name_colon.jpg"},
      {"a\\b*c?d\"e<f>g|h.jpg", "a_b_c_d_e_f_g_h.jpg"},
      {std::string("tab\there\x01\x7f.jpg"), "tab_here__.jpg"},
      {std::string("nul\0x.jpg", 9), "nul_x.jpg"},
      {"bad\xff\xc3.jpg", "bad__.jpg"},
      {"ends in a dot.", "ends in a dot_"},
      {"ends in space and dot. .", "ends in space and dot___"},
      {"..", "__"},
      {"Ünïcödé 😀.jpg", "Ünïcödé 😀.jpg"},
      {"a b (1).c", "a b (1).c"},
      {"x..jpg", "x..jpg"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.stored, deviceName(row.photo)) << row.photo;
  for (const Row& row : rows) EXPECT_TRUE(halvio::isSmbFileName(deviceName(row.photo))) << row.photo;
}

}  // namespace
}  // namespace halvio::backup
