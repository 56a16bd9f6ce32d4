/*
 * Loads a string-table entry and puts the model name in place of its placeholder.
 */
#include "settings/model_text.h"

namespace movapanl {

CString LoadModelString(UINT id) {
  CString text;
  if (!text.LoadString(id)) return CString();
  text.Replace(TEXT("__MODEL__"), kModelName);
  return text;
}

}  // namespace movapanl
