# Run by CTest before the tests (see halvio_discover_suites in
# HalvioSuites.cmake): lists the cases of one test program and writes a CTest
# file with one test per GoogleTest suite, so that a program starts once per
# suite instead of once per case.
#
# Input variables: TEST_EXECUTABLE, TEST_WORKING_DIR, CTEST_FILE,
# DISCOVERY_TIMEOUT, CASES_PER_PROCESS, TIMEOUT_PER_CASE, COST_PER_CASE,
# SUITE_SECONDS, SOLO_SUITES, TEST_PROPERTIES.
#
# A suite of more than CASES_PER_PROCESS enabled cases is split into a few
# processes (each runs an explicit list of its cases), so that one long
# peer-heavy suite does not end the whole run alone; a suite named in
# SOLO_SUITES runs each case as a process of its own, named after the case.
# Each test's COST is the number of cases it runs times the seconds one case
# of its suite takes: the suite's in SUITE_SECONDS (suite, seconds pairs),
# else the program's COST_PER_CASE. Without earlier timings (a clean build)
# CTest starts the longest first, so that none of them is left to end the run alone. A suite
# whose cases are all disabled stays a disabled test; disabled cases of other
# suites are not run (GoogleTest skips them).

function(_halvio_quote out value)
  # A bracket argument that the value cannot end early.
  set(_eq "")
  while(value MATCHES "]${_eq}]")
    string(APPEND _eq "=")
  endwhile()
  set(${out} "[${_eq}[${value}]${_eq}]" PARENT_SCOPE)
endfunction()

function(_halvio_add_suite_test name filter cost case_count disabled)
  _halvio_quote(_name "${name}")
  _halvio_quote(_exe "${TEST_EXECUTABLE}")
  _halvio_quote(_filter "--gtest_filter=${filter}")
  _halvio_quote(_dir "${TEST_WORKING_DIR}")
  math(EXPR _timeout "120 + ${TIMEOUT_PER_CASE} * ${case_count}")
  set(_props "")
  foreach(_p IN LISTS TEST_PROPERTIES)
    _halvio_quote(_q "${_p}")
    string(APPEND _props " ${_q}")
  endforeach()
  string(APPEND _script
    "add_test(${_name} ${_exe} ${_filter})\n"
    "set_tests_properties(${_name} PROPERTIES WORKING_DIRECTORY ${_dir} TIMEOUT ${_timeout}"
    " COST ${cost} SKIP_RETURN_CODE 77${_props})\n")
  if(disabled)
    string(APPEND _script "set_tests_properties(${_name} PROPERTIES DISABLED TRUE)\n")
  endif()
  set(_script "${_script}" PARENT_SCOPE)
endfunction()

# Writes the tests of one suite: SUITE, its enabled cases in ${_cases}.
function(_halvio_flush_suite suite)
  if(suite STREQUAL "")
    return()
  endif()
  list(LENGTH _cases _count)
  set(_per_case ${COST_PER_CASE})
  list(FIND SUITE_SECONDS "${suite}" _at)
  if(_at GREATER_EQUAL 0)
    math(EXPR _at "${_at} + 1")
    list(GET SUITE_SECONDS ${_at} _per_case)
  endif()
  math(EXPR _cost "${_count} * ${_per_case}")
  list(FIND SOLO_SUITES "${suite}" _solo)
  if(_count EQUAL 0)
    # Nothing in it runs without --gtest_also_run_disabled_tests.
    _halvio_add_suite_test("${suite}" "${suite}.*" 0 1 TRUE)
  elseif(_solo GREATER_EQUAL 0)
    foreach(_case IN LISTS _cases)
      _halvio_add_suite_test("${suite}.${_case}" "${suite}.${_case}" ${_per_case} 1 FALSE)
    endforeach()
  elseif(_count LESS_EQUAL CASES_PER_PROCESS)
    _halvio_add_suite_test("${suite}" "${suite}.*" ${_cost} ${_count} FALSE)
  else()
    math(EXPR _parts "(${_count} + ${CASES_PER_PROCESS} - 1) / ${CASES_PER_PROCESS}")
    math(EXPR _last "${_parts} - 1")
    foreach(_part RANGE ${_last})
      # Every _parts-th case, so that the cases of one parameter sweep spread
      # over the processes.
      set(_filter "")
      set(_in 0)
      set(_index 0)
      foreach(_case IN LISTS _cases)
        math(EXPR _slot "${_index} % ${_parts}")
        if(_slot EQUAL _part)
          if(_filter STREQUAL "")
            set(_filter "${suite}.${_case}")
          else()
            string(APPEND _filter ":${suite}.${_case}")
          endif()
          math(EXPR _in "${_in} + 1")
        endif()
        math(EXPR _index "${_index} + 1")
      endforeach()
      math(EXPR _number "${_part} + 1")
      math(EXPR _part_cost "${_in} * ${_per_case}")
      _halvio_add_suite_test("${suite}:${_number}/${_parts}" "${_filter}" ${_part_cost} ${_in} FALSE)
    endforeach()
  endif()
  set(_script "${_script}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${TEST_EXECUTABLE}")
  message(FATAL_ERROR "Test program not found: ${TEST_EXECUTABLE}")
endif()
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE _output
  ERROR_VARIABLE _errors
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${_result}):\n${_output}${_errors}")
endif()

# Lines are "Suite.  # TypeParam = ..." and "  Case  # GetParam() = ...";
# names never hold ';' or brackets (GoogleTest names are identifiers, '/'
# and digits), the comments may: drop them before splitting into lines.
string(REGEX REPLACE "[ ]*#[^\n]*" "" _output "${_output}")
string(REPLACE ";" "" _output "${_output}")
string(REPLACE "[" "" _output "${_output}")
string(REPLACE "]" "" _output "${_output}")
string(REPLACE "\n" ";" _lines "${_output}")

set(_script "")
set(_suite "")
set(_cases "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^  +([^ ]+)$")
    set(_case "${CMAKE_MATCH_1}")
    if(NOT _case MATCHES "^DISABLED_" AND NOT _suite MATCHES "^DISABLED_")
      list(APPEND _cases "${_case}")
    endif()
  elseif(_line MATCHES "^([^ ]+)\\.$")
    _halvio_flush_suite("${_suite}")
    set(_suite "${CMAKE_MATCH_1}")
    set(_cases "")
  endif()
endforeach()
_halvio_flush_suite("${_suite}")

file(WRITE "${CTEST_FILE}" "${_script}")
