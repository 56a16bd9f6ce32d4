// Opening a document with the program registered for it.
#pragma once

#include <windows.h>

// Records the request on the machine (nothing is launched) and returns a
// value above 32; a test or the rig says what happened to it.
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                        LPCWSTR lpDirectory, INT nShowCmd);
