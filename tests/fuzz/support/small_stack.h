#pragma once
#include <cstddef>
#include <functional>

namespace halvio::fuzz {

// The stack every XML target runs its input on: 1 MiB, as a worker thread of
// the program may have, so that recursion a hostile document drives deep shows
// as a crash in fuzzing and in replays alike (the main thread's 8 MiB would
// hide all but the largest inputs).
constexpr std::size_t kSmallStackBytes = 1u << 20;

// Runs work on a new thread with that stack and waits for it. Exceptions do not
// cross: work must catch what it expects.
void runOnSmallStack(const std::function<void()>& work);

}  // namespace halvio::fuzz
