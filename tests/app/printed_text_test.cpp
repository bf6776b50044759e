// What halvio-core prints, part by part, for its reader: a name one to one
// for a person, a local path as a shell takes it back (bash itself reads the
// printed paths here), an address as a player opens it, and a folder's
// entries in one form a script reads back.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/core/listing_entry.h"
#include "app/core/printed_text.h"
#include "app/core/step_report.h"
#include "peers/child_process.h"
#include "platform/printable_text.h"
#include "support/decoded_name.h"

namespace halvio::test {
namespace {

TEST(PrintedText, EachPartIsWrittenForItsReader) {
  std::ostringstream out, err;
  StepReport report(out, err);
  const std::string cached = "/tmp/50% off/documents/Cache/smb/nas/Public/100%25 #1.txt";
  report.ok("downloaded Public/100%25 #1.txt into the cache");
  report.detail("cached at " + PrintedText::path(cached));
  report.detail("cached at " + PrintedText::path("/tmp/d\nx/a.txt"));
  report.note(PrintedText::address("http://127.0.0.1:8787/t/1/100%2525%20%231.txt"));
  report.warn(CoreWarning::kNotStored,
              "the offline copy of folder Public/50% was not stored in the data folder " + PrintedText::path("/tmp/50%"));
  EXPECT_EQ(out.str(),
            "1. downloaded Public/100%2525 #1.txt into the cache\n"
            "     cached at /tmp/50% off/documents/Cache/smb/nas/Public/100%25 #1.txt\n"
            "     cached at $'/tmp/d\\nx/a.txt'\n"
            "http://127.0.0.1:8787/t/1/100%2525%20%231.txt\n");
  // Warnings only on standard error, never among the steps' lines.
  EXPECT_EQ(err.str(),
            "halvio-core: warning: the offline copy of folder Public/50%25 was not stored in the data folder "
            "/tmp/50%\n");
  // A failure keeps its parts' forms; its plain text is for the log.
  const StepFailed failed("the cached copy " + PrintedText::path("/tmp/50%/a\tb") + " cannot be read: x\ny");
  report.failed("download", failed.text());
  EXPECT_EQ(report.lastFailure(), "download: the cached copy /tmp/50%/a\tb cannot be read: x\ny");
  EXPECT_NE(out.str().find("2. FAILED: download: the cached copy $'/tmp/50%/a\\tb' cannot be read: x%0Ay\n"),
            std::string::npos)
      << out.str();
}

// Every printed path, pasted into a shell command as printed, names the
// path's own bytes.
TEST(PrintedText, BashTakesEveryPrintedPathBack) {
  const std::vector<std::string> paths = {
      "/tmp/plain/a.bin",
      "/tmp/a\nb",
      "/tmp/red\x1b[31m.txt",
      "/tmp/it's \\ \"q\" $x `y`\t\r\x7f",
      "/tmp/latin1 \xe9t\xe9 \xc3\xa9",
      "/tmp/csi\xc2\x9b sep\xe2\x80\xa8",
      "$'x'\n",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string printed = halvio::printablePath(path);
    EXPECT_EQ(printed.find_first_of(std::string("\n\r\x1b\x7f", 4)), std::string::npos) << printed;
    // A path without a control byte is pasted in quotes of the user's own;
    // a quoted one as it stands.
    const std::string word = printed.rfind("$'", 0) == 0 ? printed : "\"" + printed + "\"";
    const CommandResult shell = runCommand({"bash", "-c", "printf %s " + word});
    EXPECT_EQ(shell.exitCode, 0) << shell.output;
    EXPECT_EQ(shell.output, path) << printed;
  }
}

// One entry, read back as docs/halvio-core.md tells a script: split at two blanks,
// the name first (a folder's with '/'), a file's size, then media: "TITLE";
// each part decoded.
struct ReadEntry {
  std::string name;
  bool folder = false;
  std::string size;
  bool paired = false;
  std::string title;
};

ReadEntry readEntry(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (std::size_t next; (next = line.find("  ", at)) != std::string::npos; at = next + 2)
    parts.push_back(line.substr(at, next - at));
  parts.push_back(line.substr(at));
  ReadEntry entry;
  std::string name = parts[0];
  entry.folder = !name.empty() && name.back() == '/';
  if (entry.folder) name.pop_back();
  entry.name = decodedName(name);
  std::size_t next = 1;
  if (!entry.folder && next < parts.size()) entry.size = parts[next++];
  if (next < parts.size()) {
    const std::string& media = parts[next];
    EXPECT_EQ(media.rfind("media: \"", 0), 0u) << line;
    EXPECT_EQ(media.back(), '"') << line;
    entry.paired = true;
    entry.title = decodedName(media.substr(8, media.size() - 9));
  }
  return entry;
}

TEST(ListingEntry, AScriptReadsEachEntryBack) {
  struct Case {
    std::string name;
    bool folder;
    std::int64_t size;
    const char* title;  // null: not paired
    std::string printed;
  } cases[] = {
      {"clip.mp4", false, 108617, "clip", "clip.mp4  108617 bytes (108.6 kB)  media: \"clip\""},
      {"Old", true, 0, "Old", "Old/  media: \"Old\""},
      {"Day trips", true, 0, nullptr, "Day trips/"},
      {"notes.txt", false, 12, nullptr, "notes.txt  12 bytes"},
      // A size is its exact count of bytes first: "1 byte" for one, "N
      // bytes" for any other; from 1000 on the decimal unit too.
      {"a  b.txt", false, 1, nullptr, "a%20%20b.txt  1 byte"},
      {"nine.txt", false, 999, nullptr, "nine.txt  999 bytes"},
      {"kilo.txt", false, 1000, nullptr, "kilo.txt  1000 bytes (1.0 kB)"},
      {" lead and trail ", false, 0, nullptr, "%20lead and trail%20  0 bytes"},
      {"x ", true, 0, " y  \"z\" ", "x%20/  media: \"%20y%20%20%22z%22%20\""},
      {"media: \"t\"", false, 5, "say \"hi\"", "media: \"t\"  5 bytes  media: \"say %22hi%22\""},
      {"tab\there  100%", false, 2000, "line\nbreak", "tab%09here%20%20100%25  2000 bytes (2.0 kB)  media: \"line%0Abreak\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = c.title ? c.title : "";
    const std::string printed = listingEntry(c.name, c.folder, c.size, c.title ? &title : nullptr);
    EXPECT_EQ(printed, c.printed);
    const ReadEntry entry = readEntry(printed);
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(entry.folder, c.folder);
    EXPECT_EQ(entry.size, c.folder ? "" : byteCountText(c.size));
    EXPECT_EQ(entry.paired, c.title != nullptr);
    EXPECT_EQ(entry.title, title);
  }
}

}  // namespace
}  // namespace halvio::test
