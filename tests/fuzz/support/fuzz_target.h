#pragma once
// The entry points every fuzz target defines, as libFuzzer calls them. The
// same target source builds into a libFuzzer program (HALVIO_FUZZ=ON, clang)
// or into a plain replay program with replay_main.cpp.
#include <cstddef>
#include <cstdint>

extern "C" {
// One input. Returns 0; a fault shows as a sanitizer report, an abort or a
// failed HALVIO_FUZZ_CHECK.
int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);
// Optional, once before the first input.
int LLVMFuzzerInitialize(int* argc, char*** argv);
}

#include <exception>

namespace halvio::fuzz {
// Prints why an input was refused when HALVIO_FUZZ_VERBOSE is set (for
// checking that seed inputs reach the code they are meant for).
void noteRefusal(const std::exception& e);

// Reports a broken property of the code under test and aborts, so that
// libFuzzer saves the input and a replay fails.
[[noreturn]] void checkFailed(const char* condition, const char* file, int line);
}  // namespace halvio::fuzz

#define HALVIO_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::halvio::fuzz::checkFailed(#condition, __FILE__, __LINE__))
