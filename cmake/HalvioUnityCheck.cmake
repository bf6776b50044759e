# The unity check: names private to a source file (anonymous namespace,
# static) must be unique within its target, because unity batches put several
# files of a target into one translation unit, and adding or removing a file
# moves every later batch boundary. The build itself only sees the pairs that
# share a batch today. The target halvio_unity_check compiles each target whose
# sources the build splits into several batches once more as ONE translation
# unit of all its C++ sources, syntax only (no code is generated; about a
# tenth of the build's time), so any pair that some batch size could bring
# together fails now, with the usual "redefinition of ..." pointing at both
# files. scripts/test runs it after the build.
#
# halvio_target_options registers each of our targets; its check is made at
# the end of the folder that defines it, when the target has its sources,
# libraries and options and the folder's imported targets (Qt) are visible.

add_custom_target(halvio_unity_check)

function(halvio_unity_check_register target)
  if(HALVIO_UNITY)
    # A deferred call's arguments are expanded when it runs: pass the name in.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL halvio_unity_check_make [[${target}]])")
  endif()
endfunction()

function(halvio_unity_check_make _target)
  get_target_property(_type ${_target} TYPE)
  get_target_property(_unity ${_target} UNITY_BUILD)
  if(_type STREQUAL "INTERFACE_LIBRARY" OR NOT _unity)
    return()
  endif()
  get_target_property(_source_dir ${_target} SOURCE_DIR)
  get_target_property(_binary_dir ${_target} BINARY_DIR)
  get_target_property(_sources ${_target} SOURCES)
  set(_includes "")
  set(_count 0)
  foreach(_source IN LISTS _sources)
    if(NOT _source MATCHES "\\.(cpp|cxx|cc)$")
      continue()
    endif()
    get_source_file_property(_skip ${_source} TARGET_DIRECTORY ${_target} SKIP_UNITY_BUILD_INCLUSION)
    if(_skip)
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${_source_dir} NORMALIZE OUTPUT_VARIABLE _path)
    string(APPEND _includes "#include \"${_path}\"\n")
    math(EXPR _count "${_count} + 1")
  endforeach()
  # A target the build compiles as one batch is checked by the build.
  if(HALVIO_UNITY_BATCH_SIZE EQUAL 0 OR _count LESS_EQUAL HALVIO_UNITY_BATCH_SIZE)
    return()
  endif()

  set(_check ${_target}_unity_check)
  set(_all ${_binary_dir}/unity_check/${_target}_all.cxx)
  file(CONFIGURE OUTPUT ${_all} CONTENT "// All C++ sources of ${_target} in one translation unit.\n${_includes}")
  add_library(${_check} OBJECT EXCLUDE_FROM_ALL ${_all})
  set_target_properties(${_check} PROPERTIES UNITY_BUILD OFF AUTOMOC OFF DISABLE_PRECOMPILE_HEADERS ON)
  foreach(_property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES)
    get_target_property(_value ${_target} ${_property})
    if(_value)
      set_property(TARGET ${_check} PROPERTY ${_property} ${_value})
    endif()
  endforeach()
  get_target_property(_libraries ${_target} LINK_LIBRARIES)
  if(_libraries)
    target_link_libraries(${_check} PRIVATE ${_libraries})
  endif()
  get_target_property(_automoc ${_target} AUTOMOC)
  if(_automoc)
    # Sources that include their own moc output find it where the target's
    # moc step wrote it.
    target_include_directories(${_check} PRIVATE ${_binary_dir}/${_target}_autogen/include)
  endif()
  target_compile_options(${_check} PRIVATE -fsyntax-only)
  # After the target itself: generated sources and headers are there then.
  add_dependencies(${_check} ${_target})
  add_dependencies(halvio_unity_check ${_check})
endfunction()
