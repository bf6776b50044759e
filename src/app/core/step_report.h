#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/core_warnings.h"
#include "app/core/printed_text.h"

// A step of halvio-core that did not work; text() is the error shown, its
// cause first, each part printed for its reader (a local path as a path);
// what() is the same unescaped, for the log.
class StepFailed : public std::runtime_error {
 public:
  explicit StepFailed(const PrintedText& error) : std::runtime_error(error.plain()), m_text(error) {}
  const PrintedText& text() const { return m_text; }

 private:
  PrintedText m_text;
};

// A failure its line says in full, with nothing behind it for the log: a
// name the device or the account does not have (or several have), a check
// the run was asked for that did not hold, a file larger than the cache.
class StepSaidInFull : public StepFailed {
 public:
  using StepFailed::StepFailed;
};

// Prints the steps of one run, one numbered line each ("3. connected: ...")
// with indented detail lines below (a listing's entries among them), on one
// stream; warnings (the run goes on, but something was not done in full) go
// to a second one only, the terminal's standard error, so that no warning
// stands among the entries a script reads; a failure goes to both, and only
// to the second when both streams are the same terminal (sameTerminal), so
// that each shows once. Every line is printed as its PrintedText writes it:
// names one to one (printableName: control bytes, bytes that are not UTF-8
// and '%' itself as %XX), local paths as paths, addresses as addresses. One
// owner thread.
class StepReport {
 public:
  StepReport(std::ostream& out, std::ostream& warnings, bool sameTerminal = false)
      : m_out(out), m_warnings(warnings), m_sameTerminal(sameTerminal) {}

  // The next step worked: "N. text".
  void ok(const PrintedText& text);
  // A line under the last step: "     text".
  void detail(const PrintedText& text);
  // The next step failed: "N. FAILED: what: error", and
  // "halvio-core: FAILED: what: error" on the warnings stream.
  void failed(const std::string& what, const PrintedText& error);
  // A line of its own, not numbered (questions, notes, the stream's address).
  void note(const PrintedText& text);
  // "halvio-core: warning: text" on the warnings stream, also when it is
  // the steps' terminal (never indented like a listing's entry); kind is
  // which of the listed warnings it is (core_warnings.h).
  void warn(CoreWarning kind, const PrintedText& text);

  // A download's progress on the terminal (given only when standard error
  // is one): one line, written over in place, cleared by the next line of
  // the report. Nothing when there is no terminal. The caller writes the
  // names in text as printableName does (the line's own "%" stays); control
  // bytes are escaped here.
  void setProgressTerminal(std::ostream* terminal) { m_progress = terminal; }
  void progress(const std::string& text);
  void endProgress();

  int steps() const { return m_steps; }
  // "what: error" of the step that failed, unescaped (for the log); empty
  // while none has.
  const std::string& lastFailure() const { return m_lastFailure; }
  int warnings() const { return static_cast<int>(m_warned.size()); }
  // The kinds of the warnings given, in order.
  const std::vector<CoreWarning>& warned() const { return m_warned; }

 private:
  std::ostream& m_out;
  std::ostream& m_warnings;
  const bool m_sameTerminal;
  std::ostream* m_progress = nullptr;
  bool m_progressShown = false;
  int m_steps = 0;
  std::vector<CoreWarning> m_warned;
  std::string m_lastFailure;
};
