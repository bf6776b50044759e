// The steps' report: names from a device or the cloud are printed escaped,
// one line each; on a terminal shared by both streams a failure and a
// warning show once; a download's progress is written over in place and
// cleared by the next line.
#include "app/core/step_report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(StepReport, NamesWithControlBytesStayOnTheirLine) {
  std::ostringstream out, err;
  StepReport report(out, err);
  report.ok("shares of Home\nNAS: Public");
  report.detail("red\x1b[31mname.txt  6 bytes");
  report.failed("download", "\"a\r\nb.txt\" has no file \"\x9b" "2J\"");
  EXPECT_EQ(out.str(),
            "1. shares of Home%0ANAS: Public\n"
            "     red%1B[31mname.txt  6 bytes\n"
            "2. FAILED: download: \"a%0D%0Ab.txt\" has no file \"%9B2J\"\n");
  EXPECT_EQ(err.str(), "halvio-core: FAILED: download: \"a%0D%0Ab.txt\" has no file \"%9B2J\"\n");
}

// A warning begins with the program's name wherever it goes, so that on a
// terminal both streams share it never reads as an entry of the listing
// above it (those begin with five blanks); on one terminal a failure shows
// once.
TEST(StepReport, AWarningNamesTheProgramOnATerminalAndInAPipe) {
  for (const bool sameTerminal : {true, false}) {
    SCOPED_TRACE(sameTerminal ? "one terminal" : "a pipe");
    std::ostringstream out, err;
    StepReport report(out, err, sameTerminal);
    report.ok("folder Public: 0 folders, 1 file");
    report.detail("a.txt  1 byte");
    report.warn(CoreWarning::kNotStored, "the device list was not stored");
    report.failed("devices", "the account lists no devices");
    EXPECT_EQ(out.str(), std::string("1. folder Public: 0 folders, 1 file\n     a.txt  1 byte\n") +
                             (sameTerminal ? "" : "2. FAILED: devices: the account lists no devices\n"));
    EXPECT_EQ(err.str(), std::string("halvio-core: warning: the device list was not stored\n") +
                             (sameTerminal ? "2. FAILED: devices: the account lists no devices\n"
                                           : "halvio-core: FAILED: devices: the account lists no devices\n"));
    EXPECT_EQ(report.warnings(), 1);
  }
}

TEST(StepReport, ProgressIsWrittenOverAndClearedOnlyOnATerminal) {
  std::ostringstream out, err, none;
  StepReport report(out, err);
  report.progress("nothing without a terminal");
  report.setProgressTerminal(&err);
  report.progress("downloading: 1.0 MiB of 4.0 MiB (25 %)");
  report.progress("downloading: 2.0 MiB of 4.0 MiB (50 %)");
  report.ok("downloaded");
  EXPECT_EQ(err.str(),
            "\rdownloading: 1.0 MiB of 4.0 MiB (25 %)\x1b[K\rdownloading: 2.0 MiB of 4.0 MiB (50 %)\x1b[K\r\x1b[K");
  EXPECT_EQ(out.str(), "1. downloaded\n");
}

}  // namespace
