# The Windows build: the deliverables cross-compiled with MinGW-w64 against
# the toolchain's own Windows headers; no platform model, tests or tools.
# The x86-64 tree (the `windows` preset) builds the kernel driver and the
# 64-bit user-mode binaries, and runs an i686 sub-build of the same source
# for the 32-bit ones. Everything lands in build-windows/bin.

set(TARVIK_WINDOWS_FILES ${PROJECT_SOURCE_DIR}/cmake/windows)

# The i686 sub-build writes into the x86-64 tree's bin directory.
set(TARVIK_WINDOWS_OUTPUT_DIR "${CMAKE_BINARY_DIR}/bin" CACHE PATH
    "Where the Windows binaries land")
set(TARVIK_WINDOWS_USER_ONLY OFF CACHE BOOL
    "Build only the user-mode deliverables (the i686 sub-build)")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${TARVIK_WINDOWS_OUTPUT_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${TARVIK_WINDOWS_OUTPUT_DIR})

# Kernel-mode code: the DDK headers and the prelude that mends them; no C++
# runtime exists in the kernel, so no exceptions, RTTI or guarded statics.
# include/ holds wrappers that mend single toolchain headers.
target_include_directories(tarvik_kernel_options SYSTEM INTERFACE
  ${TARVIK_WINDOWS_FILES}/include
  ${CMAKE_FIND_ROOT_PATH}/include/ddk)
target_compile_definitions(tarvik_kernel_options INTERFACE UNICODE _UNICODE)
target_compile_options(tarvik_kernel_options INTERFACE
  "SHELL:-include ${TARVIK_WINDOWS_FILES}/kernel_prelude.h"
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
  # Kernel code reads the processor block at small gs: offsets, which GCC
  # would otherwise take for accesses near a null pointer.
  --param=min-pagesize=0
  # GCC gates _xgetbv behind the XSAVE target option, which MSVC's intrinsic
  # does not need; it lets the compiler emit no other instruction.
  -mxsave)

# User-mode code: Unicode Win32, the C and C++ runtimes linked in so a
# binary needs no MinGW DLL beside it.
add_library(tarvik_user_options INTERFACE)
target_compile_definitions(tarvik_user_options INTERFACE UNICODE _UNICODE)
target_link_options(tarvik_user_options INTERFACE -static -static-libgcc -static-libstdc++)

# tarvik_windows_user_binary(<SHARED|EXECUTABLE> NAME64 name NAME32 name
#                            SOURCES... [DEPS targets...])
# One user-mode deliverable built for both architectures: NAME64 in this
# tree, NAME32 in the i686 sub-build (either name may be left out). Returns
# the target's name in the caller's TARVIK_WINDOWS_TARGET, or empty when
# this architecture builds none.
function(tarvik_windows_user_binary kind)
  cmake_parse_arguments(ARG "" "NAME64;NAME32" "SOURCES;DEPS" ${ARGN})
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(name ${ARG_NAME64})
    if(ARG_NAME32)
      set_property(GLOBAL PROPERTY TARVIK_WINDOWS_NEEDS_I686 ON)
    endif()
  else()
    set(name ${ARG_NAME32})
  endif()
  set(TARVIK_WINDOWS_TARGET ${name} PARENT_SCOPE)
  if(NOT name)
    return()
  endif()
  if(kind STREQUAL "SHARED")
    add_library(${name} SHARED ${ARG_SOURCES})
    # Windows names a DLL as its target, without MinGW's "lib" prefix.
    set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  elseif(kind STREQUAL "EXECUTABLE")
    add_executable(${name} WIN32 ${ARG_SOURCES})
    # A Unicode program: the C runtime starts it at wWinMain.
    target_link_options(${name} PRIVATE -municode)
  else()
    message(FATAL_ERROR "tarvik_windows_user_binary: SHARED or EXECUTABLE, not ${kind}")
  endif()
  target_link_libraries(${name} PRIVATE tarvik_options tarvik_user_options ${ARG_DEPS})
endfunction()

# tarvik_host_executable(<var> NAME SOURCES...)
# A build-time generator compiled for the build machine (the cross compiler
# makes Windows programs); sets <var> to the program's path, for a custom
# command's COMMAND and DEPENDS.
find_program(TARVIK_HOST_CXX NAMES c++ g++ REQUIRED)
function(tarvik_host_executable var name)
  set(program ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(sources ${ARGN})
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_custom_command(
    OUTPUT ${program}
    COMMAND ${TARVIK_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Werror
            -I${PROJECT_SOURCE_DIR} ${sources} -o ${program}
    DEPENDS ${sources}
    IMPLICIT_DEPENDS CXX ${sources}
    COMMENT "Building ${name} for the build machine")
  set(${var} ${program} PARENT_SCOPE)
endfunction()

# tarvik_kernel_image(NAME LIBRARIES libs... IMPORTS modules...)
# The kernel-mode driver image NAME.sys, linked from static libraries:
# native subsystem, DriverEntry its entry, no C or C++ runtime (only
# libgcc's helpers, which import nothing). Each module of IMPORTS resolves
# through the toolchain's import library and, for what it lacks, one made
# from cmake/windows/<module>.def. cmake/windows/stdunk.cpp gives CUnknown,
# whose library the toolchain lacks. After the link
# CheckKernelImage.cmake proves the image imports from IMPORTS alone.
find_program(TARVIK_DLLTOOL ${TARVIK_MINGW_TRIPLET}-dlltool REQUIRED)
find_program(TARVIK_OBJDUMP ${TARVIK_MINGW_TRIPLET}-objdump REQUIRED)
function(tarvik_kernel_image name)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;IMPORTS" ${ARGN})
  set(import_libs "")
  set(made_libs "")
  foreach(module ${ARG_IMPORTS})
    get_filename_component(base ${module} NAME_WE)
    set(def ${TARVIK_WINDOWS_FILES}/${base}.def)
    if(EXISTS ${def})
      set(lib ${CMAKE_CURRENT_BINARY_DIR}/imports/lib${base}.a)
      add_custom_command(
        OUTPUT ${lib}
        COMMAND ${TARVIK_DLLTOOL} --input-def ${def} --dllname ${module} --output-lib ${lib}
        DEPENDS ${def}
        COMMENT "Import library of ${module}")
      list(APPEND import_libs ${lib})
      list(APPEND made_libs ${lib})
    endif()
    find_library(TARVIK_IMPORTS_${base} ${base})
    if(TARVIK_IMPORTS_${base})
      list(APPEND import_libs ${TARVIK_IMPORTS_${base}})
    endif()
  endforeach()

  add_library(${name} SHARED ${TARVIK_WINDOWS_FILES}/stdunk.cpp)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".sys" LINKER_LANGUAGE CXX)
  if(made_libs)
    add_custom_target(${name}_imports DEPENDS ${made_libs})
    add_dependencies(${name} ${name}_imports)
  endif()
  target_link_libraries(${name} PRIVATE tarvik_options tarvik_kernel_options
    "$<LINK_GROUP:RESCAN,${ARG_LIBRARIES}>" ${import_libs}
    # The KS GUIDs' values (ks.h only declares them) and compiler helpers:
    # data and code, no imports.
    ksguid gcc)
  target_link_options(${name} PRIVATE
    -nostdlib -nostartfiles
    -Wl,--subsystem,native
    -Wl,--entry,DriverEntry -Wl,--undefined,DriverEntry
    # A driver exports nothing; the image is relocated wherever it loads.
    -Wl,--exclude-all-symbols -Wl,--dynamicbase -Wl,--nxcompat
    -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000)

  list(JOIN ARG_IMPORTS "," allowed)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${TARVIK_OBJDUMP} -DIMAGE=$<TARGET_FILE:${name}>
            -DALLOWED=${allowed} -P ${TARVIK_WINDOWS_FILES}/CheckKernelImage.cmake
    COMMENT "Checking ${name}.sys: native, kernel imports only, no static constructors"
    VERBATIM)
endfunction()

# The deliverables' directories: a directory joins once its CMakeLists.txt
# builds its Windows binary (TARVIK_WINDOWS set) with the helpers above.
# The i686 sub-build makes the 32-bit user-mode binaries only; the kernel
# driver is x86-64 alone.
set(TARVIK_WINDOWS_USER_DIRS common asio settings)
set(TARVIK_WINDOWS_KERNEL_DIRS driver/core driver/control driver/usb driver/engine driver/wdm)

macro(tarvik_add_windows_deliverables)
  set(_tarvik_dirs ${TARVIK_WINDOWS_USER_DIRS})
  if(NOT TARVIK_WINDOWS_USER_ONLY)
    list(APPEND _tarvik_dirs ${TARVIK_WINDOWS_KERNEL_DIRS})
  endif()
  foreach(dir ${_tarvik_dirs})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()

  if(NOT TARVIK_WINDOWS_USER_ONLY)
    tarvik_kernel_image(Movakern
      LIBRARIES driver_core driver_control driver_usb driver_engine driver_wdm
      IMPORTS ntoskrnl.exe hal.dll usbd.sys portcls.sys ks.sys)
  endif()

  get_property(_tarvik_needs_i686 GLOBAL PROPERTY TARVIK_WINDOWS_NEEDS_I686)
  if(_tarvik_needs_i686 AND NOT TARVIK_WINDOWS_USER_ONLY)
    include(ExternalProject)
    ExternalProject_Add(windows_i686
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/i686
      CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/i686-w64-mingw32.cmake
        -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
        -DTARVIK_WINDOWS_USER_ONLY=ON
        -DTARVIK_WINDOWS_OUTPUT_DIR=${TARVIK_WINDOWS_OUTPUT_DIR}
      BUILD_ALWAYS ON
      INSTALL_COMMAND "")
  endif()
endmacro()
