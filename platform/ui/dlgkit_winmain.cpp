// The Windows entry point of a dialog-kit program; the Windows build links
// it in, the model's launcher calls DlgKitWinMain itself.

#include "dlgkit.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) { return DlgKitWinMain(instance); }
