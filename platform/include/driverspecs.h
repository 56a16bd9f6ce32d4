// Annotations of kernel-mode code: the IRQL a routine is called at, leaves
// at or saves, and the role a routine plays for the system. They are for the
// code-analysis tools; to the compiler each is empty. The IRQL values come
// with wdm.h.
#pragma once

#include "sal.h"

// IRQL on entry.
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_min_(irql)
#define _IRQL_requires_(irql)
#define _IRQL_requires_same_
// A routine that raises to, or never goes above or below, a level.
#define _IRQL_raises_(irql)
#define _IRQL_always_function_max_(irql)
#define _IRQL_always_function_min_(irql)
// A parameter that receives the IRQL to return to, or gives it back.
#define _IRQL_saves_
#define _IRQL_restores_
// The same, kept where only the tools see it, named by kind and parameter.
#define _IRQL_saves_global_(kind, param)
#define _IRQL_restores_global_(kind, param)

// The role type a routine was declared with, and the major functions a
// dispatch routine serves.
#define _Function_class_(name)
#define _Dispatch_type_(major)
