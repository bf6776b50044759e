# Fuzzing build: cmake -DHALVIO_FUZZ=ON with clang in a build folder of its own
# (scripts/fuzz does it). Every target of the project is then compiled with
# AddressSanitizer, UBSan and libFuzzer's coverage hooks, and tests/fuzz makes
# one libFuzzer program per parser of outside bytes. Without the option the same
# targets are plain replay programs run by CTest (tests/fuzz/CMakeLists.txt).
option(HALVIO_FUZZ "Build the libFuzzer targets of tests/fuzz (clang only)" OFF)

if(HALVIO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HALVIO_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT HALVIO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "HALVIO_FUZZ brings its own sanitizers: leave HALVIO_SANITIZE empty")
  endif()
  set(HALVIO_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_compile_options(${HALVIO_FUZZ_SANITIZE} -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -g)
  add_link_options(${HALVIO_FUZZ_SANITIZE})
endif()
