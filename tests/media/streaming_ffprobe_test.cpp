// A real media tool through the streaming server: ffprobe reads an MP4 made
// by ffmpeg at test time, from a real smbd share, and seeks in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "streaming_fixture.h"

using namespace streaming_test;

namespace {

bool haveTool(const std::string& name) {
  return halvio::test::runCommand({"sh", "-c", "command -v " + name}, {}, std::chrono::seconds(10)).exitCode == 0;
}

class StreamingFfprobeTest : public StreamingFixture {
 protected:
  void SetUp() override {
    if (!haveTool("ffmpeg") || !haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe missing: run scripts/setup";
    StreamingFixture::SetUp();
  }

  // Five seconds of generated video (25 frames a second) as an MP4 in the
  // share; its index is written last, so a reader must fetch the end first.
  void makeClip(const std::string& relative) {
    const std::string local = workPath("clip.mp4");
    const halvio::test::CommandResult made = halvio::test::runCommand(
        {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=duration=5:size=320x240:rate=25",
         "-c:v", "mpeg4", "-q:v", "5", "-f", "mp4", local},
        {}, std::chrono::seconds(60));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    putFile(relative, halvio::test::readFile(local));
  }

  halvio::test::CommandResult ffprobe(const std::vector<std::string>& args, const std::string& url) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    return halvio::test::runCommand(argv, {}, std::chrono::seconds(60));
  }
};

TEST_F(StreamingFfprobeTest, ReadsDurationAndStreamsAndSeeksNearTheEnd) {
  makeClip("videos/test clip.mp4");
  const std::string url = streamableUrl("videos/test clip.mp4");

  const halvio::test::CommandResult format =
      ffprobe({"-show_entries", "format=duration:stream=codec_type,codec_name,width,height", "-of", "flat"}, url);
  ASSERT_EQ(format.exitCode, 0) << format.output;
  EXPECT_NE(format.output.find("streams.stream.0.codec_type=\"video\""), std::string::npos) << format.output;
  EXPECT_NE(format.output.find("streams.stream.0.codec_name=\"mpeg4\""), std::string::npos) << format.output;
  EXPECT_NE(format.output.find("streams.stream.0.width=320"), std::string::npos) << format.output;
  const std::size_t at = format.output.find("format.duration=\"");
  ASSERT_NE(at, std::string::npos) << format.output;
  EXPECT_NEAR(std::atof(format.output.c_str() + at + 17), 5.0, 0.1) << format.output;

  // Seek to 4.6 s and read frames from there: their times lie near the end.
  const halvio::test::CommandResult frames = ffprobe(
      {"-read_intervals", "4.6%+#5", "-select_streams", "v", "-show_entries", "frame=pts_time", "-of", "csv=p=0"},
      url);
  ASSERT_EQ(frames.exitCode, 0) << frames.output;
  std::istringstream lines(frames.output);
  std::string line;
  int count = 0;
  double first = -1;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const double t = std::atof(line.c_str());
    if (first < 0) first = t;
    ++count;
  }
  EXPECT_GE(count, 1) << frames.output;
  EXPECT_GE(first, 4.0) << frames.output;
  EXPECT_LE(first, 4.96) << frames.output;
}

}  // namespace
