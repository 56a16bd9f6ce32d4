# Cross toolchain for the Windows deliverables: MinGW-w64, x86_64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARVIK_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
