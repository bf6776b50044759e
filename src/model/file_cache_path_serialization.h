#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>

// A file-system path in a serialization archive: its native string, as a
// class of its own (so an archive carries class information for it).
namespace boost {
namespace serialization {

template <class Archive>
void save(Archive& ar, const boost::filesystem::path& path, unsigned int /*version*/) {
  const std::string text = path.string();
  ar & text;
}

template <class Archive>
void load(Archive& ar, boost::filesystem::path& path, unsigned int /*version*/) {
  std::string text;
  ar & text;
  path = text;
}

template <class Archive>
void serialize(Archive& ar, boost::filesystem::path& path, unsigned int version) {
  split_free(ar, path, version);
}

}  // namespace serialization
}  // namespace boost
