// Starting another program.
#pragma once

#include "win32/handleapi.h"

// Starts the program the command line names (found on the machine's search
// path) in a process of its own; above 31 on success, else 0,
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND. Returns once the process
// runs, without waiting for it to reach its message loop.
UINT WinExec(LPCSTR lpCmdLine, UINT uCmdShow);
