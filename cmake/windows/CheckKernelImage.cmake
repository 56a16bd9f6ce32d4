# Run after Movakern.sys links: fails the build unless the image is a native
# (kernel-mode) image whose imports all come from the allowed system
# modules, and no static constructor was linked in (nothing would run it).
# -DOBJDUMP=... -DIMAGE=... -DALLOWED=ntoskrnl.exe,hal.dll,...
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -p ${IMAGE} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${IMAGE} failed")
endif()

if(NOT headers MATCHES "Subsystem[ \t]+0+1[ \t]")
  message(FATAL_ERROR "${IMAGE}: not a native-subsystem image")
endif()

string(TOLOWER "${ALLOWED}" allowed)
string(REPLACE "," ";" allowed "${allowed}")
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
if(NOT imports)
  message(FATAL_ERROR "${IMAGE}: imports nothing, which no driver does")
endif()
foreach(line ${imports})
  string(REGEX REPLACE "DLL Name: " "" module "${line}")
  string(STRIP "${module}" module)
  string(TOLOWER "${module}" module)
  if(NOT module IN_LIST allowed)
    message(FATAL_ERROR "${IMAGE}: imports from ${module}, not a kernel module it may use")
  endif()
endforeach()

# GCC gathers static constructors in .ctors (MSVC in .CRT$XC*), each behind
# a _GLOBAL__sub_I_ routine; the linker keeps their symbols in the image.
execute_process(COMMAND ${OBJDUMP} -h -t ${IMAGE} OUTPUT_VARIABLE sections)
if(sections MATCHES "[ \t](\\.ctors|\\.CRT\\$XC[A-Z]*|\\.init_array)[ \t\n]"
   OR sections MATCHES "_GLOBAL__sub_I_")
  message(FATAL_ERROR "${IMAGE}: has static constructors, which nothing runs in a driver")
endif()
