# Project-wide compile settings and the helpers every directory uses.

add_library(tarvik_options INTERFACE)
target_compile_options(tarvik_options INTERFACE
  -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-unused-parameter
  -Wno-multichar)  # pool tags are written as multi-character constants
target_include_directories(tarvik_options INTERFACE ${PROJECT_SOURCE_DIR})
# The Windows build compiles against the toolchain's own Windows headers.
if(NOT TARVIK_WINDOWS)
  target_include_directories(tarvik_options INTERFACE ${PROJECT_SOURCE_DIR}/platform/include)
endif()

# Sources of the kernel driver: common/ headers pick the kernel's types.
add_library(tarvik_kernel_options INTERFACE)
target_compile_definitions(tarvik_kernel_options INTERFACE _KERNEL_MODE=1)

if(TARVIK_SANITIZER STREQUAL "asan")
  target_compile_options(tarvik_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tarvik_options INTERFACE -fsanitize=address,undefined)
elseif(TARVIK_SANITIZER STREQUAL "tsan")
  target_compile_options(tarvik_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tarvik_options INTERFACE -fsanitize=thread)
  target_compile_definitions(tarvik_options INTERFACE TARVIK_TSAN=1)
endif()

# tarvik_library(NAME [KERNEL] SOURCES... [DEPS targets...])
# KERNEL: a library of the kernel driver, compiled as kernel-mode code.
function(tarvik_library name)
  cmake_parse_arguments(ARG "KERNEL" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC tarvik_options ${ARG_DEPS})
    if(ARG_KERNEL)
      target_link_libraries(${name} PRIVATE tarvik_kernel_options)
    endif()
  else()
    # A directory whose sources have not landed yet.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tarvik_options ${ARG_DEPS})
  endif()
endfunction()

# tarvik_batched_sources(OUT_VAR NAME SIZE SOURCES...): generated files that
# each include SIZE of the sources, in order, so headers that cost most of
# a file's compile time are paid once a batch. CMake's own unity files name
# their sources by absolute path, which a clone in another folder misses in
# the compiler cache; these name them from the project root.
function(tarvik_batched_sources out name size)
  set(batches)
  set(body "")
  set(index 0)
  set(position 0)
  list(LENGTH ARGN total)
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    string(APPEND body "#include \"${relative}\"\n")
    math(EXPR position "${position} + 1")
    math(EXPR filled "${position} % ${size}")
    if(filled EQUAL 0 OR position EQUAL total)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_${index}.cpp)
      # Rewritten only when it changes, so a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${batch} CONTENT "${body}" @ONLY)
      list(APPEND batches ${batch})
      set(body "")
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# tarvik_register_test_program(TARGET LABEL): the sanitizer builds build the
# test programs only (`tarvik_tests`), the TSan one only those of the
# concurrency suite (`tarvik_concurrency_tests`); see the top-level list.
function(tarvik_register_test_program target label)
  set_property(GLOBAL APPEND PROPERTY TARVIK_TEST_PROGRAMS ${target})
  if(label STREQUAL "concurrency")
    set_property(GLOBAL APPEND PROPERTY TARVIK_CONCURRENCY_TEST_PROGRAMS ${target})
  endif()
endfunction()

# tarvik_test(NAME SOURCES... [DEPS targets...] [LABELS labels...] [ENVIRONMENT VAR=value])
# Each gtest case becomes its own CTest test; threaded suites carry the
# "concurrency" label so the TSan job can select them.
function(tarvik_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarvik_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # The test code itself is built to compile quickly (-Og takes about 60% of
  # -O2's time on a test file); the code under test keeps the build type's
  # optimisation, as it lives in the libraries.
  target_compile_options(${name} PRIVATE -Og)
  # One label at most: a list would be split into separate properties on
  # its way through the discovery script.
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 label)
  else()
    set(label unit)
  endif()
  set(properties LABELS ${label} TIMEOUT 300)
  tarvik_register_test_program(${name} ${label})
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  # No parameter values in the names: a struct parameter prints as a memory dump.
  gtest_discover_tests(${name}
    NO_PRETTY_TYPES NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
