#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace halvio::test {

// What a child process said and how it ended (waitpid's status).
struct ChildEnd {
  std::string said;
  int status = 0;
};

// Passes a line to the parent (the newline is added).
typedef std::function<void(const std::string& line)> Say;

// Runs body in a child made by fork(), which ends itself (_exit or a kill;
// a body that returns ends it with 8, one that throws says "threw: " and
// the error first) and says lines back to the parent through a pipe.
// whenSaid runs in the parent on each whole line as it comes (to signal the
// child at a moment it names). Returns once the child has ended. Fork from a
// test process that has started no thread (its peers as child processes), so
// that nothing a thread held stays locked in the child.
ChildEnd inChild(const std::function<void(const Say& say)>& body,
                 const std::function<void(pid_t child, const std::string& line)>& whenSaid = {});

}  // namespace halvio::test
