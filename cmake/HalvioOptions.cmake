# Project-wide warnings and sanitizer options, applied to every target we own.
set(_halvio_sanitize_flags "")
if(HALVIO_SANITIZE STREQUAL "address")
  set(_halvio_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(HALVIO_SANITIZE STREQUAL "thread")
  set(_halvio_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT HALVIO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALVIO_SANITIZE must be empty, 'address' or 'thread'")
endif()

function(halvio_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wno-deprecated-declarations ${_halvio_sanitize_flags})
  target_link_options(${target} PRIVATE ${_halvio_sanitize_flags})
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
endfunction()

# halvio_tests(LIBS...): one test program per *_test.cpp in the calling folder,
# each with the shared test main (private network namespace, process set-up).
# Every test case runs as its own process, so peers started by a test never meet
# those of another.
function(halvio_tests)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    add_executable(${_name} ${_src})
    target_link_libraries(${_name} PRIVATE ${ARGN} halvio_test_main)
    halvio_target_options(${_name})
    gtest_discover_tests(${_name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "HALVIO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()
