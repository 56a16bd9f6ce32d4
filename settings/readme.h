// The README: an HTML file in the driver's installation folder, in the
// language of the program's string table. The installation writes the
// folder as the default value of the package's class key; the program
// only reads it.
#pragma once

#include "dlgkit.h"

namespace movapanl {

// "<folder>\<string 33095>", or empty when the folder value is missing,
// empty or too long (360 bytes or more with its terminator).
CString GetReadmePath();
// The path names an existing file (not a folder).
BOOL ReadmeExists();
// Opens the README with the program registered for it; nothing when the
// file has gone. Failures of the shell are not reported.
void OpenReadme();

}  // namespace movapanl
