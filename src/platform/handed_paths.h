#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvio {

// The message in which a second start of the application hands its files to
// the running one over a local socket: each absolute path, byte for byte as
// the file system takes it, followed by one NUL byte (the one byte a path
// cannot hold), so that a path with a line end, a blank or any other byte in
// a name crosses whole. Pure functions; any thread.

// The most bytes one connection carries; a sender with more paths uses one
// connection for each part (see handedPathBatches).
constexpr std::size_t kMaxHandedPathsMessage = 64 * 1024;

// The messages for paths, each within kMaxHandedPathsMessage, in order. A
// path that is empty, not absolute, holds a NUL byte or is longer than a
// message is left out and named in leftOut (when given).
std::vector<std::string> handedPathBatches(const std::vector<std::string>& paths,
                                           std::vector<std::string>* leftOut = nullptr);

// The paths of a message as it arrived: every piece ended by its NUL byte
// that begins with '/'. Bytes after the last NUL (a message cut short) are
// no path: a path cut short could name another file, so they are dropped.
std::vector<std::string> readHandedPaths(std::string_view message);

}  // namespace halvio
