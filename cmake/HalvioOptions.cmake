# Project-wide warnings and sanitizer options, applied to every target we own.

# Unity builds: each target compiles its sources in batches, one compiler run
# per batch, so the Boost, Asio and GoogleTest headers are parsed and their
# templates instantiated once per batch instead of once per source file (a
# clean build in well under half the time). Sources of one library therefore
# share a translation unit: names private to a file are unique within their
# library, and C headers are included with the same linkage everywhere.
option(HALVIO_UNITY "Compile each target's sources in batches" ON)
# Another size moves the batch boundaries: a build with it shows whether a
# private name clashes with one in a neighbouring file.
set(HALVIO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
if(HALVIO_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${HALVIO_UNITY_BATCH_SIZE})
endif()
# The target halvio_unity_check finds the clashes that other batch sizes would.
include(${CMAKE_CURRENT_LIST_DIR}/HalvioUnityCheck.cmake)

set(_halvio_sanitize_flags "")
if(HALVIO_SANITIZE STREQUAL "address")
  set(_halvio_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(HALVIO_SANITIZE STREQUAL "thread")
  set(_halvio_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT HALVIO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALVIO_SANITIZE must be empty, 'address' or 'thread'")
endif()

# A sanitizer build is a test build. With ASan and UBSan on this code, -O2 -g
# makes the compiler spend most of its time optimising instrumented templates
# and writing debug information for them: -Og -g1 compiles in about half the
# time, still inlines the small functions, and keeps the line tables that the
# sanitizers' stack traces need. Given after the build type's flags, so these
# win; HALVIO_SANITIZE_OPT="" keeps the build type's own.
set(HALVIO_SANITIZE_OPT "-Og -g1" CACHE STRING "Optimisation and debug flags of sanitizer builds")
if(NOT HALVIO_SANITIZE STREQUAL "" AND HALVIO_SANITIZE_OPT)
  separate_arguments(_halvio_sanitize_opt UNIX_COMMAND "${HALVIO_SANITIZE_OPT}")
  list(APPEND _halvio_sanitize_flags ${_halvio_sanitize_opt})
endif()

# Precompiled headers: the heavy Boost headers (and GoogleTest for tests) are
# parsed once per build instead of once per source file. One header set for
# the libraries and programs, one for the tests; every target reuses the
# precompiled file of its set, which needs the same macros everywhere: each
# target gets the definitions of every Boost library we link (harmless where
# a library is not used). GCC only: another compiler builds without them.
# Off by default: measured on a sanitizer build, loading the precompiled
# header (about 250 MB with the sanitizers' instrumentation and -g1) costs
# about 5 s for each source, more than it saves on all but the heaviest ones;
# unity batches share the parsing instead.
option(HALVIO_PCH "Precompile the heavy Boost and GoogleTest headers" OFF)
set(_halvio_pch OFF)
if(HALVIO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_halvio_pch ON)
endif()

# The headers of the two sets. Only headers that most sources include anyway
# (through the model's headers, or every test): a precompiled header costs
# each source that would not have read them the time to load it.
set(HALVIO_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <map> <memory> <mutex>
  <set> <sstream> <stdexcept> <string> <thread> <vector>
  <boost/shared_ptr.hpp> <boost/make_shared.hpp> <boost/signals2/signal.hpp>
  <boost/thread/mutex.hpp> <boost/thread/recursive_mutex.hpp> <boost/thread/locks.hpp>
  <boost/thread/thread.hpp> <boost/thread/condition_variable.hpp>
  <boost/filesystem.hpp> <boost/date_time/posix_time/posix_time.hpp> <boost/ptr_container/ptr_vector.hpp>)
set(HALVIO_TEST_PCH_HEADERS ${HALVIO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

function(halvio_target_options target)
  halvio_unity_check_register(${target})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wno-deprecated-declarations ${_halvio_sanitize_flags})
  target_link_options(${target} PRIVATE ${_halvio_sanitize_flags})
  if(_halvio_pch)
    # The same Boost macros everywhere, so that one precompiled header fits
    # every target; a header that does not fit is reported, not ignored.
    foreach(_component headers system thread atomic chrono filesystem serialization date_time iostreams)
      if(TARGET Boost::${_component})
        target_compile_definitions(${target} PRIVATE
          "$<TARGET_PROPERTY:Boost::${_component},INTERFACE_COMPILE_DEFINITIONS>")
      endif()
    endforeach()
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()

# halvio_use_pch(TARGET core|tests): TARGET compiles with the precompiled
# headers of the set (made by the first target of the set that asks).
function(halvio_use_pch target set)
  if(NOT _halvio_pch)
    return()
  endif()
  set(_donor halvio_pch_${set})
  if(NOT TARGET ${_donor})
    # The donor is a target of one empty source file that only builds the
    # precompiled header; it links what the set's headers need.
    set(_source ${PROJECT_BINARY_DIR}/pch/${_donor}.cpp)
    file(WRITE ${_source} "// Builds the precompiled headers of the ${set} set.\n")
    add_library(${_donor} OBJECT ${_source})
    if(set STREQUAL "tests")
      target_link_libraries(${_donor} PRIVATE GTest::gtest GTest::gmock Boost::boost Threads::Threads)
      target_precompile_headers(${_donor} PRIVATE ${HALVIO_TEST_PCH_HEADERS})
    else()
      target_link_libraries(${_donor} PRIVATE Boost::boost Threads::Threads)
      target_precompile_headers(${_donor} PRIVATE ${HALVIO_PCH_HEADERS})
    endif()
    halvio_target_options(${_donor})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${_donor})
endfunction()

# halvio_library(NAME DIR DEPS...): a static library of every .cpp below DIR.
# Public headers sit beside their sources; include them as "<subsystem>/<file>.h".
function(halvio_library name dir)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(NOT _sources)
    # A subsystem whose first source has not come yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
    return()
  endif()
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARGN})
  halvio_target_options(${name})
  halvio_use_pch(${name} core)
endfunction()

# halvio_tests(LIBS... [SECONDS_PER_CASE n] [SUITE_SECONDS suite n ...] [HEAVY]
#              [SOLO_SUITES suite...]):
# one test program for the calling folder, built from every *_test.cpp in
# it, with the shared test main (private network namespace, process set-up);
# its name is halvio_<folder>_tests. Its sources compile in unity batches like
# a library's: helpers private to a test file have names unique within its
# folder, and helpers that several files need live once in the folder's
# support header (<folder>_test_support.h, or tests/peers and tests/support
# for what folders share). CTest runs each test suite as its own process (a
# long suite as a few; see HalvioSuites.cmake), and every process has a
# network namespace of its own, so peers started by one suite never meet
# those of another. Test names are the suite names; a failing case is named
# in the program's output. SECONDS_PER_CASE (about what one case of this
# program takes on a slow machine) orders the processes, longest first, and
# SUITE_SECONDS (pairs: suite, seconds per case) gives it for the suites
# that take much longer than the rest of their program;
# HEAVY marks programs whose cases start several peers at once (each
# process counts as two of CTest's parallel slots); the cases of a suite in
# SOLO_SUITES each get a process of their own.
include(${CMAKE_CURRENT_LIST_DIR}/HalvioSuites.cmake)

function(halvio_tests)
  cmake_parse_arguments(_arg "HEAVY" "SECONDS_PER_CASE" "SOLO_SUITES;SUITE_SECONDS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _tests)
    return()
  endif()
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(_name halvio_${_folder}_tests)
  add_executable(${_name} ${_tests})
  target_link_libraries(${_name} PRIVATE ${_arg_UNPARSED_ARGUMENTS} halvio_test_main)
  # CTest starts the program once per test case: as a position-dependent
  # executable it needs none of the million relocations a PIE of this size
  # carries, which made up half of every start (and a third of its size).
  target_link_options(${_name} PRIVATE -no-pie)
  halvio_target_options(${_name})
  halvio_use_pch(${_name} tests)
  if(NOT _arg_SECONDS_PER_CASE)
    set(_arg_SECONDS_PER_CASE 1)
  endif()
  # The folder's name is the label of its tests (ctest -L p2p).
  set(_properties ENVIRONMENT "HALVIO_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS ${_folder})
  if(_arg_HEAVY)
    list(APPEND _properties PROCESSORS 2)
  endif()
  halvio_discover_suites(${_name}
    SECONDS_PER_CASE ${_arg_SECONDS_PER_CASE}
    SUITE_SECONDS ${_arg_SUITE_SECONDS}
    SOLO_SUITES ${_arg_SOLO_SUITES}
    PROPERTIES ${_properties})
  set(HALVIO_TESTS_TARGET ${_name} PARENT_SCOPE)
endfunction()
