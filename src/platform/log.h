#pragma once

#include <sstream>
#include <string>

namespace halvio {

// The system log of the core: one line per call, on standard error, with a time
// stamp; control bytes in the line are escaped (printableText), so that each
// call stays one line whatever names it carries. Never pass secrets: run user-supplied URLs and texts through redact().
void logLine(const std::string& line);

// Returns the text with the password part of every "scheme://user:password@"
// replaced by "***", so smb and http URLs can be logged.
std::string redact(const std::string& text);

}  // namespace halvio

// HALVIO_LOG("Network changed " << type): streams its arguments into one line.
#define HALVIO_LOG(args)                     \
  do {                                       \
    std::ostringstream halvio_log_stream_;   \
    halvio_log_stream_ << args;              \
    ::halvio::logLine(halvio_log_stream_.str()); \
  } while (0)
