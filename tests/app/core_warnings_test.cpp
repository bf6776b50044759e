// The one list of halvio-core's warnings (status 3): --help gives it, and
// the reference (docs/halvio-core.md) lists the same kinds in the same words
// and order, so that neither leaves out a warning the program gives; its
// exit statuses are the help's, word for word.
#include "app/core/core_warnings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/core_options.h"

namespace {

// The bullets of the reference's section on warnings, without "- " and the
// closing ';' or '.'.
std::vector<std::string> referenceWarnings() {
  std::ifstream file(HALVIO_SOURCE_DIR "/docs/halvio-core.md");
  std::vector<std::string> bullets;
  bool inSection = false;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("#", 0) == 0) {
      inSection = line == "### Warnings (status 3)";
      continue;
    }
    if (!inSection || line.rfind("- ", 0) != 0) continue;
    std::string what = line.substr(2);
    if (!what.empty() && (what.back() == ';' || what.back() == '.')) what.pop_back();
    bullets.push_back(what);
  }
  return bullets;
}

// The block the reference quotes after "Exit status (as `--help` gives it",
// lines joined by "\n".
std::string referenceExitStatus() {
  std::ifstream file(HALVIO_SOURCE_DIR "/docs/halvio-core.md");
  std::string block;
  bool quoted = false, inside = false;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("Exit status (as `--help` gives it", 0) == 0) {
      quoted = true;
    } else if (quoted && line == "```") {
      if (inside) return block;
      inside = true;
    } else if (inside) {
      block += line + "\n";
    }
  }
  return {};
}

TEST(CoreWarnings, TheHelpAndTheReferenceListEveryKindAlike) {
  std::vector<std::string> kinds;
  for (const CoreWarningKind& kind : coreWarningKinds()) kinds.push_back(kind.what);
  EXPECT_EQ(referenceWarnings(), kinds);
  const std::string help = coreUsage();
  const std::size_t status3 = help.find("3 every step worked");
  ASSERT_NE(status3, std::string::npos);
  EXPECT_NE(help.find(coreWarningList("  "), status3), std::string::npos) << help;
  // The reference's exit statuses are the help's, word for word.
  const std::size_t from = help.find("Exit status: ");
  const std::string last = "128+N stopped by signal N (130 for Ctrl-C).\n";
  const std::size_t to = help.find(last, from);
  ASSERT_NE(to, std::string::npos) << help;
  EXPECT_EQ(referenceExitStatus(), help.substr(from, to + last.size() - from));
}

}  // namespace
