#pragma once

// Reading and writing the files of a cache folder in the file cache's tests.

#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

namespace halvio::test {

inline std::string readFile(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Makes the folders on the way.
inline void writeFile(const boost::filesystem::path& path, const std::string& bytes) {
  boost::filesystem::create_directories(path.parent_path());
  std::ofstream out(path.string(), std::ios::binary);
  out << bytes;
}

}  // namespace halvio::test
