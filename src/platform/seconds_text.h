#pragma once

#include <chrono>
#include <string>

namespace halvio {

// A time limit as the messages that name it write it, without the unit:
// whole seconds as such ("15"), anything else with one decimal ("2.5").
std::string secondsText(std::chrono::milliseconds limit);

}  // namespace halvio
