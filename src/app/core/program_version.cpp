/*
 * Builds the version line, ending in a newline.
 */
#include "app/core/program_version.h"

std::string programVersion(const std::string& program) {
  return program + " " + HALVIO_VERSION + " (build " + HALVIO_BUILD + ")\n";
}
