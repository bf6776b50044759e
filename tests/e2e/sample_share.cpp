/*
 * Builds a fixed folder tree under a root and records each file's path, size and media flag as it
 * is written, so that tests can compare what a device lists with the returned entries. Folders are
 * made before the files that go into them. Contents are generated in memory, except the optional
 * video, which ffmpeg writes straight to disk.
 */
#include "e2e/sample_share.h"

#include <boost/filesystem.hpp>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "media/media_samples.h"
#include "peers/child_process.h"
#include "peers/temp_dir.h"

namespace halvio::test {

namespace {

// Each generator word fills four bytes, and a given seed repeats the same data. A remainder stays
// zero: with size 10, bytes 8 and 9 are never filled.
std::string sampleRandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t word = gen();
    data.replace(i, 4, reinterpret_cast<const char*>(&word), 4);
  }
  return data;
}

}  // namespace

std::vector<SampleFile> fillSampleShare(const std::string& root, unsigned largeFileMegabytes, bool tourSamples) {
  namespace fs = boost::filesystem;
  std::vector<SampleFile> samples;
  // Missing parents are created too, so "Holiday 2024" appears through "Day trips".
  for (const char* dir : {"Documents", "Documents/Old", "Holiday 2024/Day trips", "Music", "Archive"})
    fs::create_directories(root + "/" + dir);
  auto add = [&](const std::string& path, const std::string& content, bool media) {
    writeFile(root + "/" + path, content);
    samples.push_back({path, content.size(), media});
  };
  add("Documents/readme.txt", "Files on the test bed's device.\n", false);
  add("Documents/Old/notes.txt", "An older note.\n", false);
  add("Documents/report with spaces.txt", "Names may carry spaces.\n", false);
  add("Holiday 2024/beach.jpg", makeJpeg(64, 48), true);
  add("Holiday 2024/hills.jpg", makeJpeg(48, 64), true);
  add("Holiday 2024/sunset.jpg", makeJpeg(32, 32), true);
  add("Holiday 2024/waves.wav", makeWav(4000), true);
  add("Holiday 2024/Day trips/lake.jpg", makeJpeg(40, 24), true);
  add("Holiday 2024/plan.txt", "Day 1: beach. Day 2: hills.\n", false);
  add("Music/song.wav", makeWav(16000), true);
  // Casting first makes the product a std::size_t; in 32-bit unsigned arithmetic 4096 MiB would
  // wrap to 0.
  add("Archive/photos-2023.zip", sampleRandomBytes(std::size_t(largeFileMegabytes) * 1024 * 1024, 7), false);
  if (tourSamples) {
    fs::create_directories(root + "/Videos");
    // Gets no entry in samples, which holds files only.
    fs::create_directories(root + "/Camera");
    const std::string clip = root + "/Videos/clip.mp4";
    // A picture and a tone, as a video from a camera or a phone has sound.
    CommandResult made = runCommand({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                     "testsrc=duration=3:size=320x240:rate=25", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=3", "-c:v", "mpeg4", "-q:v", "5", "-c:a", "aac",
                                     "-shortest", "-f", "mp4", clip},
                                    {}, std::chrono::seconds(60));
    if (made.exitCode != 0) throw std::runtime_error("test bed: ffmpeg could not make the sample video: " + made.output);
    // The encoder decides the size, so it is read back from disk once ffmpeg has succeeded.
    samples.push_back({"Videos/clip.mp4", static_cast<std::size_t>(fs::file_size(clip)), true});
  }
  return samples;
}

}  // namespace halvio::test
