// One copy of the program at a time: a named mutex shared by every copy,
// and the search for the running copy's window by its title.
#pragma once

#include "dlgkit.h"

namespace movapanl {

// "<reverse-domain prefix>.Movapanl.exe".
CString SingleInstanceName();

// Shows and brings to the front the first top-level window whose text
// begins with `title`; FALSE when none does.
BOOL ActivateWindowTitled(LPCWSTR title);

}  // namespace movapanl
