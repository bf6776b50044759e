#pragma once
#include <string>

namespace halvio::fuzz {

// A private folder for the targets that need files (made on first use under
// the system's temporary folder, removed at normal exit; a crash leaves it).
const std::string& scratchDir();

}  // namespace halvio::fuzz
