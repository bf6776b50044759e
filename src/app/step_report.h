#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>

// A step of halvio-core that did not work; what() is the error shown.
class StepFailed : public std::runtime_error {
 public:
  explicit StepFailed(const std::string& error) : std::runtime_error(error) {}
};

// Prints the steps of one run, one numbered line each ("3. connected: ...")
// with indented detail lines below, on one stream. One owner thread.
class StepReport {
 public:
  explicit StepReport(std::ostream& out) : m_out(out) {}

  // The next step worked: "N. text".
  void ok(const std::string& text);
  // A line under the last step: "     text".
  void detail(const std::string& text);
  // The next step failed: "N. FAILED: what: error".
  void failed(const std::string& what, const std::string& error);
  // A line of its own, not numbered (questions, notes).
  void note(const std::string& text);

  int steps() const { return m_steps; }

 private:
  std::ostream& m_out;
  int m_steps = 0;
};
