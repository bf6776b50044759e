#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>

// A step of halvio-core that did not work; what() is the error shown, its
// cause first.
class StepFailed : public std::runtime_error {
 public:
  explicit StepFailed(const std::string& error) : std::runtime_error(error) {}
};

// Prints the steps of one run, one numbered line each ("3. connected: ...")
// with indented detail lines below, on one stream; warnings (the run goes on,
// but something was not done in full) and failures go to a second one too,
// the terminal's standard error. One owner thread.
class StepReport {
 public:
  StepReport(std::ostream& out, std::ostream& warnings) : m_out(out), m_warnings(warnings) {}

  // The next step worked: "N. text".
  void ok(const std::string& text);
  // A line under the last step: "     text".
  void detail(const std::string& text);
  // The next step failed: "N. FAILED: what: error", and
  // "halvio-core: FAILED: what: error" on the warnings stream.
  void failed(const std::string& what, const std::string& error);
  // A line of its own, not numbered (questions, notes).
  void note(const std::string& text);
  // "halvio-core: warning: text" on the warnings stream, and a detail line.
  void warn(const std::string& text);

  int steps() const { return m_steps; }
  int warnings() const { return m_warningCount; }

 private:
  std::ostream& m_out;
  std::ostream& m_warnings;
  int m_steps = 0;
  int m_warningCount = 0;
};
