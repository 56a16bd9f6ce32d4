// Texts of the program's string table with the model's name put in.
#pragma once

#include "dlgkit.h"

namespace movapanl {

// The name that replaces the placeholder "__MODEL__".
inline constexpr WCHAR kModelName[] = TEXT("Tarvik");

// String `id` in the user's language with every "__MODEL__" replaced;
// empty when the table has no such string.
CString LoadModelString(UINT id);

}  // namespace movapanl
