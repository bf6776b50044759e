# halvio_discover_suites(TARGET [SECONDS_PER_CASE n] [SUITE_SECONDS suite n ...]
#                        [SOLO_SUITES suite...] [PROPERTIES ...]): CTest runs each GoogleTest
# suite of TARGET as one process (a process costs about half a second of
# sanitizer start-up and leak scan on top of its cases, more than most cases
# take). Like gtest_discover_tests in its PRE_TEST mode, the program is asked
# for its cases when CTest starts, and again whenever it was rebuilt; the
# list is turned into tests by HalvioSuitesDiscover.cmake. Each case must
# therefore leave the process as it found it (ports, folders, settings,
# process-wide state), which running a suite as a whole tests as well.
set(_HALVIO_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/HalvioSuitesDiscover.cmake)

# A process may take 2 minutes plus 3 per case before CTest stops it: only a
# hang is stopped, never a case slowed by a loaded machine (a case against
# real peers under the sanitizers took 95 s at a load of 50 on 8 cores).
set(_HALVIO_TIMEOUT_PER_CASE 180)

# A suite of more cases than this runs as several processes.
set(HALVIO_CASES_PER_PROCESS 4 CACHE STRING "Most test cases one CTest process runs")

function(halvio_discover_suites target)
  cmake_parse_arguments(_arg "" "SECONDS_PER_CASE" "SUITE_SECONDS;SOLO_SUITES;PROPERTIES" ${ARGN})
  if(NOT _arg_SECONDS_PER_CASE)
    set(_arg_SECONDS_PER_CASE 1)
  endif()
  set(_base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  set(_tests_file "${_base}_tests.cmake")
  set(_exe "$<TARGET_FILE:${target}>")
  string(CONCAT _content
    "if(EXISTS \"${_exe}\")\n"
    "  if(NOT EXISTS \"${_tests_file}\" OR\n"
    "     NOT \"${_tests_file}\" IS_NEWER_THAN \"${_exe}\" OR\n"
    "     NOT \"${_tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    set(TEST_EXECUTABLE [==[${_exe}]==])\n"
    "    set(TEST_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(CTEST_FILE [==[${_tests_file}]==])\n"
    "    set(DISCOVERY_TIMEOUT 60)\n"
    "    set(CASES_PER_PROCESS ${HALVIO_CASES_PER_PROCESS})\n"
    "    set(TIMEOUT_PER_CASE ${_HALVIO_TIMEOUT_PER_CASE})\n"
    "    set(COST_PER_CASE ${_arg_SECONDS_PER_CASE})\n"
    "    set(SOLO_SUITES [==[${_arg_SOLO_SUITES}]==])\n"
    "    set(SUITE_SECONDS [==[${_arg_SUITE_SECONDS}]==])\n"
    "    set(TEST_PROPERTIES [==[${_arg_PROPERTIES}]==])\n"
    "    include([==[${_HALVIO_SUITES_SCRIPT}]==])\n"
    "  endif()\n"
    "  include(\"${_tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${_base}_include.cmake" CONTENT "${_content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_base}_include.cmake")
endfunction()
