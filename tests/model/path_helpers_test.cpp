#include "model/path_helpers.h"

#include <gtest/gtest.h>

namespace {

TEST(FileNameFromPath, TakesTheTextAfterTheLastSlash) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"dir/sub/name.txt", "name.txt"}, {"name", "name"}, {"dir/", ""}, {"/name", "name"}, {"", ""},
      {"smb://u@dev1/S/a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileNameFromPath(c.path), c.name) << c.path;
}

TEST(AppendPathComponent, PutsOneSlashUnlessEitherSideHasOne) {
  struct Case {
    const char* path;
    const char* part;
    const char* joined;
  } cases[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"}, {"a/", "/b", "a//b"},
      {"a", "", "a/"},   {"", "b", "b"},     {"", "", ""},       {"smb://dev1/S", "x/y", "smb://dev1/S/x/y"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    std::string& result = appendPathComponent(path, c.part);
    EXPECT_EQ(path, c.joined) << c.path << " + " << c.part;
    EXPECT_EQ(&result, &path) << "changes the path in place and returns it";
  }
}

}  // namespace
