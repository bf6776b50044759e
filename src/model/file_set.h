#pragma once

#include <set>

#include <boost/shared_ptr.hpp>

class File;

// The children of a folder as a listing hands them out and the database
// stores them: folders first, then names as unsigned bytes; of two entries of
// the same kind and name only the first is kept.
struct FileCompareByName {
  bool operator()(const boost::shared_ptr<File>& a, const boost::shared_ptr<File>& b) const;
};
typedef std::set<boost::shared_ptr<File>, FileCompareByName> FileSet;
