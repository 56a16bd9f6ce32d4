#!/bin/sh
# Builds the dialog kit with the test dialog for Windows and runs it under
# Wine on a virtual display; the program exits with 49 (40 + the slider's
# position 9) when the classes worked against real USER32 and COMCTL32.
# Exit 77 (skipped) when a tool is missing.
set -e
src=$1
out=$2
for tool in x86_64-w64-mingw32-windres x86_64-w64-mingw32-g++ wine xvfb-run; do
  command -v "$tool" >/dev/null || { echo "$tool not installed: skipped"; exit 77; }
done
mkdir -p "$out"
x86_64-w64-mingw32-windres -I"$src/tests/platform/ui" "$src/tests/platform/ui/test_dialog.rc" -O coff -o "$out/test_dialog.res.o"
x86_64-w64-mingw32-g++ -std=c++20 -DUNICODE -D_UNICODE -municode -mwindows -static \
  -I"$src/platform/ui" -I"$src/tests/platform/ui" "$src/tests/platform/ui/windows_smoke_app.cpp" \
  "$src"/platform/ui/dlgkit_*.cpp "$out/test_dialog.res.o" -lcomctl32 -o "$out/dlgkit_smoke.exe"
export WINEDEBUG=-all WINEPREFIX="$out/wineprefix" WINEARCH=win64
# With 32-bit Wine installed, `wine` is the 32-bit loader, which makes a
# 32-bit prefix; the program is 64-bit.
wine=wine
[ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
set +e
xvfb-run -a $wine "$out/dlgkit_smoke.exe" >/dev/null 2>&1
code=$?
[ "$code" -eq 49 ] && { echo "dialog kit ran under Wine"; exit 0; }
echo "dlgkit_smoke.exe exited with $code, expected 49"
exit 1
