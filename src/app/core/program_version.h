#pragma once

#include <string>

// What --version prints for program ("halvio-core 1.0 (build 1)"): the
// project's version and build, the ones the settings screen shows.
std::string programVersion(const std::string& program);
