#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace halvio::test {

// One file of a sample share, as it was written.
struct SampleFile {
  std::string path;  // below the share, '/'-separated
  std::size_t size;
  bool media;  // a file the media server indexes
};

// Fills the folder root with the test bed's sample share: documents, a folder
// of pictures and sounds ("Holiday 2024", with a subfolder), a song
// ("Music/song.wav") and a large file of pseudo-random bytes
// ("Archive/photos-2023.zip", largeFileMegabytes MiB). With tourSamples also a
// short video with sound made by ffmpeg ("Videos/clip.mp4") and an empty
// folder "Camera".
// Returns the files written. Throws std::runtime_error when ffmpeg fails.
std::vector<SampleFile> fillSampleShare(const std::string& root, unsigned largeFileMegabytes, bool tourSamples);

}  // namespace halvio::test
