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

# vashtralen_test(name SOURCES... LIBS ... [ENVIRONMENT VAR=value...]) : one GoogleTest executable registered with CTest.
function(vashtralen_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(_props TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_ENVIRONMENT)
    set(_props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}" LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()

# vashtralen_test_under_isa_caps(name FILTER gtest-filter [ENVIRONMENT VAR=value...]) : the tests of
# executable `name` that FILTER selects, once more under each lower ISA cap, so that a machine with
# the wider instructions also runs the narrower forms of oneDNN and of the project's own kernels.
function(vashtralen_test_under_isa_caps name)
  cmake_parse_arguments(T "" "FILTER;TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  foreach(cap AVX2 SSE41)
    add_test(NAME ${name}.under_${cap} COMMAND ${name} --gtest_filter=${T_FILTER})
    set(_env ONEDNN_MAX_CPU_ISA=${cap} ${T_ENVIRONMENT})
    set_tests_properties(${name}.under_${cap} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${_env}")
  endforeach()
endfunction()

include(GoogleTest)

# vashtralen_isa_test(target FILTER filter CAPS cap... [TIMEOUT s] [ENVIRONMENT VAR=value...]) :
# the tests of target that filter selects, run once more in one process under each ISA cap.
# ONEDNN_MAX_CPU_ISA caps oneDNN's dispatch and the project's own kernels alike, so a machine
# tests every form below its own; on a machine below a cap the entry runs its own form.
function(vashtralen_isa_test target)
  cmake_parse_arguments(T "" "FILTER;TIMEOUT" "CAPS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  foreach(_cap ${T_CAPS})
    set(_name "${target}:${T_FILTER}@${_cap}")
    add_test(NAME ${_name} COMMAND ${target} --gtest_filter=${T_FILTER})
    set_tests_properties(${_name} PROPERTIES TIMEOUT ${T_TIMEOUT}
                         ENVIRONMENT "ONEDNN_MAX_CPU_ISA=${_cap};${T_ENVIRONMENT}")
  endforeach()
endfunction()
