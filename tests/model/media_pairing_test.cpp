// Pairing a listing's children with the media server's objects: stems before
// whole names, sizes compared exactly, only the paired object removed (the
// others of its title stay for the files of their size), folders only with
// containers.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "media/upnp_object.h"
#include "model/file.h"
#include "model/media_pairing.h"

namespace {

// The cut is at the last dot, wherever it stands: "a.tar.gz" keeps "a.tar", "name." loses just its
// dot, and the leading dot of ".profile" counts too, which leaves an empty stem. "." and ".." are
// the exceptions and come back whole, as do names without a dot.
TEST(MediaStemTest, DropsOnlyTheLastExtension) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a.jpg", "a"},       {"a.tar.gz", "a.tar"}, {"README", "README"}, {".profile", ""},
      {".a.b", ".a"},       {".", "."},            {"..", ".."},         {"name.", "name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, mediaStem(c.first)) << c.first;
}

struct Child {
  const char* name;
  bool folder;
  std::int64_t size;
};

// Sizes 0 and -1 are different inputs: 0 gives the object one resource of zero bytes, which an
// empty file can match, while -1 gives it no resource at all.
struct Candidate {
  const char* id;
  const char* title;
  bool container;
  std::int64_t size;  // first resource's size; -1: no resource
};

struct PairingCase {
  const char* label;
  std::vector<Child> children;
  std::vector<Candidate> candidates;
  std::map<std::string, std::string> paired;  // child name -> candidate id; absent: none
  // Compared as a sequence, so a row lists them in the order sortMediaCandidates gives, not in the
  // order of its candidates.
  std::vector<std::string> left;              // ids of the candidates still listed afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PairingCase. Without it a failing row would be printed as raw bytes instead of its label.
void PrintTo(const PairingCase& c, std::ostream* os) { *os << c.label; }

std::unique_ptr<UPnP::Item> makeCandidate(const Candidate& c) {
  std::unique_ptr<UPnP::Item> item;
  if (c.container) {
    item.reset(new UPnP::Container(c.id));
  } else {
    item.reset(new UPnP::Item(c.id));
    item->type = UPnP::Item::ImageType;
  }
  item->title = c.title;
  if (c.size >= 0) {
    UPnP::Resource res;
    res.size = c.size;
    res.url = std::string("http://media/") + c.id;
    item->resources.push_back(res);
  }
  return item;
}

class MediaPairingTest : public ::testing::TestWithParam<PairingCase> {};

// Builds both sides from the row, sorts, pairs, then checks two results: the item each child holds
// and the candidates that remain. A candidate removed without being paired shows up only in the
// second check.
TEST_P(MediaPairingTest, PairsAsTheTableSays) {
  const PairingCase& p = GetParam();
  FileSet children;
  for (const Child& c : p.children) {
    auto file = boost::make_shared<File>(nullptr, 1, 0, c.name, c.folder);
    file->setSize(c.size);
    children.insert(file);
  }
  UPnP::ItemList candidates;
  for (const Candidate& c : p.candidates) candidates.push_back(makeCandidate(c));

  // Sorting comes before pairing and also fixes the order of the leftovers. In
  // file_by_stem_and_exact_size the input small, exact, c, all titled "a", leaves c before small,
  // because the container sorts ahead of the files of its title.
  sortMediaCandidates(candidates);
  pairWithMediaObjects(children, candidates);

  for (const auto& child : children) {
    // Looked up by name, so the check does not depend on the order in which the set yields the
    // children.
    auto want = p.paired.find(child->name());
    boost::shared_ptr<UPnP::Item> item = child->upnpItem();
    if (want == p.paired.end()) {
      EXPECT_FALSE(item) << child->name() << " paired with " << (item ? item->id : "");
      continue;
    }
    // Has to be an ASSERT: the lines below dereference the item.
    ASSERT_TRUE(item) << child->name();
    EXPECT_EQ(want->second, item->id) << child->name();
    EXPECT_EQ(child->isFolder(), item->isContainer()) << child->name();
    // A deep copy: the resources came along.
    if (!child->isFolder()) {
      // at(0) throws on an empty list, so a file paired with an object that has no resource fails
      // the test instead of reading out of bounds.
      EXPECT_EQ(child->size(), item->resources.at(0).size);
    }
  }
  std::vector<std::string> left;
  for (const auto& c : candidates) left.push_back(c->id);
  EXPECT_EQ(p.left, left);
}

// Labels become test names, so they must be unique and hold only letters, digits and underscores.
// In stem_then_whole_name_each_by_size, a.jpg of 2048 bytes finds only sizes 1 and 100 under "a",
// so it falls back to the title "a.jpg"; a.png takes the object of 100. In
// titles_compared_as_unsigned_bytes, the accented title starts with byte 0xC3, 195 unsigned, and
// sorts after "zz"; as signed char it would be negative and sort first.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaPairingTest,
    ::testing::Values(
        PairingCase{"folder_to_container",
                    {{"Photos", true, 0}},
                    {{"i1", "Photos", false, 10}, {"c1", "Photos", true, -1}},
                    {{"Photos", "c1"}},
                    {"i1"}},
        PairingCase{"file_by_stem_and_exact_size",
                    {{"a.jpg", false, 2048}},
                    {{"small", "a", false, 2047}, {"exact", "a", false, 2048}, {"c", "a", true, -1}},
                    {{"a.jpg", "exact"}},
                    {"c", "small"}},
        PairingCase{"size_off_by_one_pairs_nothing",
                    {{"a.jpg", false, 2048}},
                    {{"small", "a", false, 2047}},
                    {},
                    {"small"}},
        PairingCase{"stem_then_whole_name_each_by_size",
                    {{"a.jpg", false, 2048}, {"a.png", false, 100}},
                    {{"a-wrong", "a", false, 1}, {"a-png", "a", false, 100}, {"whole", "a.jpg", false, 2048},
                     {"b", "b", false, 5}},
                    {{"a.jpg", "whole"}, {"a.png", "a-png"}},
                    {"a-wrong", "b"}},
        PairingCase{"title_of_another_size_stays",
                    {{"README", false, 7}},
                    {{"r", "README", false, 8}, {"other", "READMF", false, 7}},
                    {},
                    {"r", "other"}},
        PairingCase{"text_file_beside_media_of_its_stem",
                    {{"song.txt", false, 7}, {"song.wav", false, 88244}},
                    {{"wav", "song", false, 88244}},
                    {{"song.wav", "wav"}},
                    {}},
        PairingCase{"two_media_files_of_one_title",
                    {{"IMG_0001.JPG", false, 2500}, {"IMG_0001.MOV", false, 900000}, {"IMG_0001.wav", false, 64}},
                    {{"mov", "IMG_0001", false, 900000}, {"jpg", "IMG_0001", false, 2500},
                     {"wav", "IMG_0001", false, 64}},
                    {{"IMG_0001.JPG", "jpg"}, {"IMG_0001.MOV", "mov"}, {"IMG_0001.wav", "wav"}},
                    {}},
        PairingCase{"object_without_resource_skipped",
                    {{"v.mp4", false, 0}},
                    {{"nores", "v", false, -1}, {"zero", "v", false, 0}},
                    {{"v.mp4", "zero"}},
                    {"nores"}},
        PairingCase{"folder_takes_first_container_of_run",
                    {{"Music", true, 0}, {"Music.mp3", false, 3}},
                    {{"m1", "Music", true, -1}, {"m2", "Music", true, -1}, {"f", "Music", false, 3}},
                    {{"Music", "m1"}, {"Music.mp3", "f"}},
                    {"m2"}},
        PairingCase{"titles_compared_as_unsigned_bytes",
                    {{"\xc3\xa9t\xc3\xa9.jpg", false, 4}, {"zz.jpg", false, 9}},
                    {{"accent", "\xc3\xa9t\xc3\xa9", false, 4}, {"z", "zz", false, 9}, {"plain", "ete", false, 4}},
                    {{"\xc3\xa9t\xc3\xa9.jpg", "accent"}, {"zz.jpg", "z"}},
                    {"plain"}},
        PairingCase{"dot_file_tries_empty_stem_then_name",
                    {{".profile", false, 3}},
                    {{"empty", "", false, 2}, {"whole", ".profile", false, 3}},
                    {{".profile", "whole"}},
                    {"empty"}}),
    [](const ::testing::TestParamInfo<PairingCase>& row) { return std::string(row.param.label); });

}  // namespace
