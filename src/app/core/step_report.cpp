#include "app/core/step_report.h"

#include <ostream>

#include "platform/printable_text.h"

// Every line is printed as its PrintedText writes it: names from the device
// and the cloud (shares, files, media titles, device names, their errors)
// can neither split a step's line nor drive the terminal, and each can be
// told from any other ('%' itself is "%25"); a path or an address is what
// its reader takes.

void StepReport::ok(const PrintedText& text) {
  endProgress();
  m_out << ++m_steps << ". " << text.printed() << std::endl;
}

void StepReport::detail(const PrintedText& text) {
  endProgress();
  m_out << "     " << text.printed() << std::endl;
}

void StepReport::failed(const std::string& what, const PrintedText& error) {
  endProgress();
  const PrintedText failure = what + ": " + error;
  m_lastFailure = failure.plain();
  const std::string& line = failure.printed();
  ++m_steps;
  // On a terminal shared by both streams the failure shows once, in the
  // steps' order, on standard error, where a failure is looked for.
  if (m_sameTerminal) {
    m_out << std::flush;
    m_warnings << m_steps << ". FAILED: " << line << std::endl;
    return;
  }
  m_out << m_steps << ". FAILED: " << line << std::endl;
  m_warnings << "halvio-core: FAILED: " << line << std::endl;
}

void StepReport::note(const PrintedText& text) {
  endProgress();
  m_out << text.printed() << std::endl;
}

void StepReport::warn(CoreWarning kind, const PrintedText& text) {
  endProgress();
  m_warned.push_back(kind);
  // Never among the steps' lines, where a script reads a listing's entries,
  // and never looking like one of them on a terminal both streams share:
  // the program's name begins the line there too.
  m_out << std::flush;
  m_warnings << "halvio-core: warning: " << text.printed() << std::endl;
}

void StepReport::progress(const std::string& text) {
  if (!m_progress) return;
  // Back to the line's start, the text, the rest of the line cleared.
  *m_progress << '\r' << halvio::printableText(text) << "\x1b[K" << std::flush;
  m_progressShown = true;
}

void StepReport::endProgress() {
  if (!m_progressShown) return;
  *m_progress << "\r\x1b[K" << std::flush;
  m_progressShown = false;
}
