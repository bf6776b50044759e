#include "app/core/step_report.h"

#include <ostream>

#include "platform/printable_text.h"

namespace {

// Every line is printed as printableName makes it: names from the device
// and the cloud (shares, files, media titles, device names, their errors)
// can neither split a step's line nor drive the terminal, and each can be
// told from any other ('%' itself is "%25").
std::string printable(const std::string& text) { return halvio::printableName(text); }

}  // namespace

void StepReport::ok(const std::string& text) {
  endProgress();
  m_out << ++m_steps << ". " << printable(text) << std::endl;
}

void StepReport::detail(const std::string& text) {
  endProgress();
  m_out << "     " << printable(text) << std::endl;
}

void StepReport::failed(const std::string& what, const std::string& error) {
  endProgress();
  m_lastFailure = what + ": " + error;
  const std::string line = printable(m_lastFailure);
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

void StepReport::note(const std::string& text) {
  endProgress();
  m_out << printable(text) << std::endl;
}

void StepReport::warn(const std::string& text) {
  endProgress();
  ++m_warningCount;
  const std::string line = printable(text);
  if (m_sameTerminal) {
    m_out << std::flush;
    m_warnings << "     warning: " << line << std::endl;
    return;
  }
  m_out << "     warning: " << line << std::endl;
  m_warnings << "halvio-core: warning: " << line << std::endl;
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
