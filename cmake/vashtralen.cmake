# vashtralen_library(name deps...) : a static library of every .cpp in the current directory.
function(vashtralen_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  if(NOT _srcs)
    message(FATAL_ERROR "${name}: no sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# Tests marked HEAVY run whole-network passes on every core. CTest counts each as half the
# machine's -j slots, so that no more than two of them share the processor: stacked any deeper,
# their threads starve one another (and the end-to-end runs' waits) many times over.
include(ProcessorCount)
ProcessorCount(_vashtralen_cores)
if(_vashtralen_cores LESS 2)
  set(_vashtralen_cores 2)
endif()
math(EXPR VASHTRALEN_HEAVY_TEST_SLOTS "${_vashtralen_cores} / 2")

# The ctest slots a test takes: half the machine's if HEAVY is given, else one.
macro(_vashtralen_test_slots out)
  set(${out} 1)
  if(T_HEAVY)
    set(${out} ${VASHTRALEN_HEAVY_TEST_SLOTS})
  endif()
endmacro()

# The test executables that the ThreadSanitizer suite runs (those given TSAN below): the tsan
# preset builds only this target, not the whole tree.
add_custom_target(vashtralen_tsan_tests)

# vashtralen_test(name SOURCES... LIBS ... [HEAVY] [TIMEOUT s] [LABELS ...] [ENVIRONMENT VAR=value...]
#                 [TSAN regex]) :
# one GoogleTest executable registered with CTest. The tests whose names match the TSAN regex
# carry the label tsan as well, which selects them for the ThreadSanitizer suite.
function(vashtralen_test name)
  cmake_parse_arguments(T "HEAVY" "TIMEOUT;TSAN" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(DEFINED T_TSAN)
    add_dependencies(vashtralen_tsan_tests ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  _vashtralen_test_slots(_slots)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT} PROCESSORS ${_slots})
  # gtest_discover_tests splits a list value into separate arguments, which would set only its
  # first entry; so ctest sets the list-valued properties from a script run after the discovered
  # tests are defined.
  if(T_ENVIRONMENT OR T_LABELS OR DEFINED T_TSAN)
    set(_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_list_properties.cmake")
    set(_set "")
    foreach(_prop ENVIRONMENT LABELS)
      if(T_${_prop})
        string(APPEND _set " ${_prop} [==[${T_${_prop}}]==]")
      endif()
    endforeach()
    set(_body "")
    if(_set)
      string(APPEND _body "  set_tests_properties(\${${name}_TESTS} PROPERTIES${_set})\n")
    endif()
    if(DEFINED T_TSAN)
      set(_labels ${T_LABELS} tsan)
      string(APPEND _body "  set(${name}_tsan_tests \${${name}_TESTS})\n"
                          "  list(FILTER ${name}_tsan_tests INCLUDE REGEX [==[${T_TSAN}]==])\n"
                          "  if(${name}_tsan_tests)\n"
                          "    set_tests_properties(\${${name}_tsan_tests} PROPERTIES LABELS [==[${_labels}]==])\n"
                          "  endif()\n")
    endif()
    file(WRITE "${_script}" "if(DEFINED ${name}_TESTS)\n${_body}endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
  endif()
endfunction()

include(GoogleTest)

# vashtralen_isa_test(target FILTER filter CAPS cap... [SHARDS n] [HEAVY] [TIMEOUT s] [ENVIRONMENT ...]) :
# the tests of target that filter selects, run once more under each ISA cap (in n processes that
# share them out, so that ctest runs them side by side). ONEDNN_MAX_CPU_ISA caps oneDNN's dispatch
# and the project's own kernels alike, so a machine tests every form below its own; on a machine
# below a cap the entry runs its own form.
function(vashtralen_isa_test target)
  cmake_parse_arguments(T "HEAVY" "FILTER;TIMEOUT;SHARDS" "CAPS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  math(EXPR _last "${T_SHARDS} - 1")
  _vashtralen_test_slots(_slots)
  foreach(_cap ${T_CAPS})
    foreach(_shard RANGE ${_last})
      set(_name "${target}:${T_FILTER}@${_cap}")
      set(_env "ONEDNN_MAX_CPU_ISA=${_cap};${T_ENVIRONMENT}")
      if(T_SHARDS GREATER 1)
        set(_name "${_name}#${_shard}")
        set(_env "${_env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${_shard}")
      endif()
      add_test(NAME ${_name} COMMAND ${target} --gtest_filter=${T_FILTER})
      set_tests_properties(${_name} PROPERTIES TIMEOUT ${T_TIMEOUT} PROCESSORS ${_slots}
                                               ENVIRONMENT "${_env}")
    endforeach()
  endforeach()
endfunction()
