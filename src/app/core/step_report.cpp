#include "app/core/step_report.h"

#include <ostream>

void StepReport::ok(const std::string& text) { m_out << ++m_steps << ". " << text << std::endl; }

void StepReport::detail(const std::string& text) { m_out << "     " << text << std::endl; }

void StepReport::failed(const std::string& what, const std::string& error) {
  m_out << ++m_steps << ". FAILED: " << what << ": " << error << std::endl;
  // Also where a failure is looked for when the steps go to a file.
  m_warnings << "halvio-core: FAILED: " << what << ": " << error << std::endl;
}

void StepReport::note(const std::string& text) { m_out << text << std::endl; }

void StepReport::warn(const std::string& text) {
  ++m_warningCount;
  detail("warning: " + text);
  m_warnings << "halvio-core: warning: " << text << std::endl;
}
