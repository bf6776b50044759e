// Reading photos through asset_streambuf and the library helper: refills of
// the 520-byte buffer, putting back, seeking, read errors, and a 20 MiB photo
// of a real folder read byte for byte.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backup/asset.h"
#include "backup/asset_helper.h"
#include "backup/asset_streambuf.h"
#include "backup/library_asset_helper.h"
#include "fakes/fake_photo_library.h"
#include "peers/temp_dir.h"
#include "platform/linux_photo_library.h"

namespace halvio::test {
namespace {

// A photo in memory that records every read asked of it.
class RecordingReader : public PhotoReader {
 public:
  explicit RecordingReader(std::string bytes) : m_bytes(std::move(bytes)) {}
  std::uint64_t size() const override { return m_bytes.size(); }
  // Follows the reader's convention: the number of bytes copied, 0 with error untouched at the end
  // of the photo, and 0 with a text in error on a failure. The request is recorded before anything
  // is decided, so reads that fail or find the end are counted too.
  std::size_t read(std::uint64_t offset, char* buffer, std::size_t length, std::string& error) override {
    reads.push_back({offset, length});
    // Only the offset at which a read begins is compared: a read that starts below failAt succeeds
    // whole even if it reaches past it. A negative failAt means no failure and is ruled out before
    // the cast to unsigned.
    if (failAt >= 0 && offset >= static_cast<std::uint64_t>(failAt)) {
      error = "Input/output error";
      return 0;
    }
    // Also keeps the subtraction below from wrapping round when the offset lies past the end.
    if (offset >= m_bytes.size()) return 0;
    // Near the end the read is cut short: of 1000 bytes, 512 asked for at offset 520 give 480.
    const std::size_t n = std::min<std::size_t>(length, m_bytes.size() - offset);
    std::memcpy(buffer, m_bytes.data() + offset, n);
    return n;
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;
  long failAt = -1;

 private:
  std::string m_bytes;
};

// The same size and seed give the same bytes on each run, so a failure can be repeated. The low 8
// bits of each number are kept, so any byte value may occur, including 0xFF, which a stream buffer
// must not mistake for the end of the file.
std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST(AssetStreambuf, AThousandBytesComeIn520ThenTheRest) {
  const std::string bytes = pattern(1000);
  auto reader = std::make_shared<RecordingReader>(bytes);
  asset_streambuf buffer(reader);
  std::istream in(&buffer);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, got);
  // The first read fills all 520 bytes. A refill keeps the last 8 for putting back, which leaves
  // room for 512. The second read asks for those and gets the 480 that are left, and the third, at
  // 1000, finds the end.
  ASSERT_EQ(3u, reader->reads.size());
  EXPECT_EQ((std::pair<std::uint64_t, std::size_t>{0, 520}), reader->reads[0]);
  EXPECT_EQ((std::pair<std::uint64_t, std::size_t>{520, 512}), reader->reads[1]);
  EXPECT_EQ((std::pair<std::uint64_t, std::size_t>{1000, 512}), reader->reads[2]);  // end of file
}

TEST(AssetStreambuf, EightCharactersCanBePutBackAfterARefill) {
  const std::string bytes = pattern(1000);
  asset_streambuf buffer(std::make_shared<RecordingReader>(bytes));
  std::istream in(&buffer);
  std::vector<char> first(520);
  ASSERT_TRUE(in.read(first.data(), 520));               // the whole first buffer
  EXPECT_EQ(bytes[520], static_cast<char>(in.get()));    // the refill
  // The position is 521 after the get, so nine steps back lead to 512, the first of the 8 bytes
  // (512 to 519) kept by the refill.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(in.unget()) << i;  // that one and the 8 kept before it
  EXPECT_EQ(512, in.tellg());
  EXPECT_FALSE(in.unget());  // the ninth character back is no longer held
  // The refused unget leaves the stream in a failed state, and get would return nothing until it
  // is cleared. The byte read next shows that the position did not move.
  in.clear();
  EXPECT_EQ(bytes[512], static_cast<char>(in.get()));
}

// A writer's chunk goes into its own memory in one read of the photo, after
// what the buffer still held; the last 8 bytes stay for putting back.
TEST(AssetStreambuf, ALongReadAsksThePhotoOnceAfterWhatTheBufferHeld) {
  const std::string bytes = pattern(100000);
  auto reader = std::make_shared<RecordingReader>(bytes);
  asset_streambuf buffer(reader);
  std::istream in(&buffer);
  EXPECT_EQ(bytes[0], static_cast<char>(in.get()));  // the buffer holds 519 more
  std::vector<char> chunk(61441);
  ASSERT_TRUE(in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())));
  EXPECT_EQ(bytes.substr(1, chunk.size()), std::string(chunk.data(), chunk.size()));
  ASSERT_EQ(2u, reader->reads.size());
  // The buffer gives bytes 1 to 519, and the remaining 61441 - 519 = 60922 come in a single read
  // at 520, which ends at 61442.
  EXPECT_EQ((std::pair<std::uint64_t, std::size_t>{520, chunk.size() - 519}), reader->reads[1]);
  EXPECT_EQ(61442, in.tellg());

  for (int i = 0; i < 8; ++i) ASSERT_TRUE(in.unget()) << i;
  EXPECT_FALSE(in.unget());
  in.clear();
  EXPECT_EQ(bytes[61442 - 8], static_cast<char>(in.get()));

  // The rest, asked for with more than is left: one read to the end, one
  // that finds the end.
  in.seekg(61442);
  // Counted after the seek, so that only the reads made by the long read below are compared.
  const std::size_t readsBefore = reader->reads.size();
  // 100000 - 61442 = 38558 bytes are left, fewer than the chunk holds. The short read sets both
  // eof and fail, so the call counts as false although gcount gives the bytes that did arrive.
  EXPECT_FALSE(in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())));
  EXPECT_TRUE(in.eof());
  ASSERT_EQ(static_cast<std::streamsize>(bytes.size() - 61442), in.gcount());
  EXPECT_EQ(bytes.substr(61442), std::string(chunk.data(), static_cast<std::size_t>(in.gcount())));
  EXPECT_EQ(readsBefore + 2, reader->reads.size());
}

// A read error met by a long read ends the stream, and is reported once.
TEST(AssetStreambuf, AReadErrorInALongReadIsReportedOnce) {
  const std::string bytes = pattern(200000);
  auto reader = std::make_shared<RecordingReader>(bytes);
  // The first chunk ends exactly where the failures begin: it arrives whole, and the second meets
  // the error before it has a single byte.
  reader->failAt = 65000;
  asset_streambuf buffer(reader);
  std::istream in(&buffer);
  std::vector<char> chunk(65000);
  // The error is reported on standard output, so the capture has to begin before the read that
  // fails. Comparing the whole text afterwards is what shows a message printed twice.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())));
  EXPECT_FALSE(in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, in.gcount());
  EXPECT_EQ("Error while reading asset: Input/output error\n", out);
}

TEST(AssetStreambuf, AReadErrorIsReportedAndEndsTheStream) {
  const std::string bytes = pattern(2000);
  auto reader = std::make_shared<RecordingReader>(bytes);
  // The first buffer, bytes 0 to 519, arrives whole and the refill after it fails. What was read
  // before the error must still reach the caller.
  reader->failAt = 520;
  asset_streambuf buffer(reader);
  std::istream in(&buffer);
  testing::internal::CaptureStdout();
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bytes.substr(0, 520), got);
  EXPECT_EQ("Error while reading asset: Input/output error\n", out);
}

TEST(AssetStreambuf, SeeksFromEveryBaseAndRefusesOutsideThePhoto) {
  const std::string bytes = pattern(5000);
  auto reader = std::make_shared<RecordingReader>(bytes);
  asset_streambuf buffer(reader);
  std::istream in(&buffer);

  // The size itself is a valid position, just past the last byte. The get there sets eof and fail,
  // and the seek that follows would be refused without the clear.
  EXPECT_EQ(5000, in.seekg(0, std::ios::end).tellg());
  EXPECT_EQ(std::char_traits<char>::eof(), in.get());
  in.clear();
  EXPECT_EQ(0, in.seekg(0).tellg());
  EXPECT_EQ(bytes[0], static_cast<char>(in.get()));
  EXPECT_EQ(1, in.tellg());

  // Within the bytes held: no new read.
  const std::size_t readsBefore = reader->reads.size();
  // The get at 0 loaded bytes 0 to 519, which hold both targets. After reading byte 300 the
  // position is 301, so 201 back is 100.
  EXPECT_EQ(bytes[300], static_cast<char>(in.seekg(300).get()));
  EXPECT_EQ(bytes[100], static_cast<char>(in.seekg(-201, std::ios::cur).get()));
  EXPECT_EQ(readsBefore, reader->reads.size());

  // Elsewhere: the next read starts afresh at the position, 520 bytes.
  EXPECT_EQ(bytes[4321], static_cast<char>(in.seekg(4321).get()));
  // Nothing is kept for putting back after such a jump, so the read asks for the full 520 and not
  // for 512.
  EXPECT_EQ((std::pair<std::uint64_t, std::size_t>{4321, 520}), reader->reads.back());
  EXPECT_EQ(bytes[4999], static_cast<char>(in.seekg(-1, std::ios::end).get()));

  // Outside the photo: refused, the position stays.
  in.seekg(10);
  // 10 - 11 would be -1. A refused seek sets fail, and tellg answers -1 until that is cleared,
  // hence the clear before the position is compared.
  in.seekg(-11, std::ios::cur);
  EXPECT_TRUE(in.fail());
  in.clear();
  EXPECT_EQ(10, in.tellg());
  // One past the size, the first position beyond the end that is refused; 5000 was accepted above.
  in.seekg(5001);
  EXPECT_TRUE(in.fail());
  in.clear();
  EXPECT_EQ(10, in.tellg());
  EXPECT_EQ(bytes[10], static_cast<char>(in.get()));
}

TEST(LibraryAssetHelper, OpensReplacesAndClosesItsStream) {
  auto library = std::make_shared<FakePhotoLibrary>();
  const std::string bytes = pattern(3000, 7);
  library->add("IMG_0001.JPG", 1500000000, bytes);
  AssetPtr asset = boost::make_shared<Asset>("IMG_0001.JPG", boost::posix_time::from_time_t(1500000000));
  // The cast is not checked at run time: it relies on an asset making a LibraryAssetHelper as its
  // helper.
  auto& helper = static_cast<LibraryAssetHelper&>(asset->helper());
  EXPECT_EQ(&helper, &asset->helper());  // made once
  EXPECT_STREQ("IMG_0001.JPG", helper.url());
  helper.setLibraryPhoto(library, PhotoEntry{"IMG_0001.JPG", 1500000000, bytes.size()});
  EXPECT_EQ(bytes.size(), helper.size());

  std::istream& first = helper.open();
  // Ten bytes are taken first, so that a second open that went on from the same position would
  // leave them missing from all.
  char head[10];
  ASSERT_TRUE(first.read(head, 10));
  std::istream& second = helper.open();  // from the beginning again
  std::string all((std::istreambuf_iterator<char>(second)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, all);
  helper.close();
  helper.close();  // nothing open: nothing happens
}

TEST(LibraryAssetHelper, AnAssetWithoutLibraryPhotoReadsNothing) {
  AssetPtr stored = boost::make_shared<Asset>("from-the-database.jpg", boost::posix_time::from_time_t(0));
  EXPECT_EQ(0u, stored->helper().size());
  // Capturing before open catches the message whether opening or the first read prints it.
  testing::internal::CaptureStdout();
  std::istream& in = stored->helper().open();
  EXPECT_EQ(std::char_traits<char>::eof(), in.get());
  EXPECT_EQ("Error while reading asset: no photo\n", testing::internal::GetCapturedStdout());
}

TEST(LibraryAssetHelper, ATwentyMebibytePhotoOfARealFolderReadsByteIdenticalWithSeeks) {
  TempDir dir("h25photo");
  const std::string name = "VID_20240101_120000.mp4";
  const std::string bytes = pattern(20u << 20, 11);
  {
    // The inner block closes the file, and with that writes out what is still buffered, before its
    // times are set; a later write would change the modification time again.
    std::ofstream out(dir.path() + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Access and modification time, in that order, fixed so that they do not depend on when the test
  // runs.
  timeval old[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(0, ::utimes((dir.path() + "/" + name).c_str(), old));
  LinuxPhotoLibrary::Settings settings;
  settings.folder = dir.path();
  auto library = std::make_shared<LinuxPhotoLibrary>(settings);
  const std::vector<PhotoEntry> photos = library->list(nullptr);
  // Asserted, since photos[0] is used below and an empty list has no such element.
  ASSERT_EQ(1u, photos.size());

  AssetPtr asset = boost::make_shared<Asset>(name.c_str(), boost::posix_time::from_time_t(photos[0].date));
  auto& helper = static_cast<LibraryAssetHelper&>(asset->helper());
  helper.setLibraryPhoto(library, photos[0]);
  ASSERT_EQ(bytes.size(), helper.size());

  // Whole, in reads of an odd size (as a writer that takes what it can).
  std::istream& in = helper.open();
  std::string copy;
  copy.reserve(bytes.size());
  std::vector<char> chunk(61441);
  // The last chunk is short, so read counts as false while gcount is above 0 and the bytes are
  // still appended: 20971520 bytes make 341 full chunks and one of 20139. The next read on the
  // failed stream yields 0 and ends the loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    copy.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  ASSERT_EQ(bytes.size(), copy.size());
  // Compared as a plain truth value, so that a difference does not print two strings of 20 MiB.
  EXPECT_TRUE(bytes == copy);

  // The size through the stream, a rewind, and blocks at random places.
  in.clear();
  EXPECT_EQ(static_cast<std::streamoff>(bytes.size()), static_cast<std::streamoff>(in.seekg(0, std::ios::end).tellg()));
  in.seekg(0);
  std::mt19937 random(5);
  for (int i = 0; i < 50; ++i) {
    // at is at most size - 70001 and length at most 70000, so no block reaches the end of the file
    // and a short read is a real error.
    const std::size_t at = random() % (bytes.size() - 70000);
    const std::size_t length = 1 + random() % 70000;
    if (i % 2) {
      in.seekg(static_cast<std::streamoff>(at));
    } else {
      // Turns take an absolute and a relative seek to the same kind of target. The casts to a
      // signed type come before the subtraction because the step is negative whenever the target
      // lies behind the current position.
      in.seekg(static_cast<std::streamoff>(at) - static_cast<std::streamoff>(in.tellg()), std::ios::cur);
    }
    ASSERT_EQ(static_cast<std::streamoff>(at), static_cast<std::streamoff>(in.tellg()));
    std::string block(length, '\0');
    ASSERT_TRUE(in.read(&block[0], static_cast<std::streamsize>(length)));
    ASSERT_TRUE(bytes.compare(at, length, block) == 0) << "at " << at << " length " << length;
  }
  helper.close();
}

}  // namespace
}  // namespace halvio::test
