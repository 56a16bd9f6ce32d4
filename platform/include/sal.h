// Source annotations that code-analysis tools read. The compiler sees
// nothing: each expands to empty.
#pragma once

// A definition takes its annotations from its declaration.
#define _Use_decl_annotations_
// The caller must look at the result.
#define _Must_inspect_result_
