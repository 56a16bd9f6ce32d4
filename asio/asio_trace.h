// The driver's trace lines: a printf-style hook that the delivered builds
// compile to nothing. The format is still checked against its arguments.
#pragma once

#include <windows.h>

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline void
AsioTrace(const char* /*format*/, ...) {
}

inline const char* AsioResultText(LONG result) { return result == 0 ? "SUCCEEDED" : "FAILED"; }
