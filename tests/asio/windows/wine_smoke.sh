#!/bin/sh
# The ASIO driver's Windows builds under Wine: regsvr32 writes the keys
# hosts look for, a host of ours creates the driver through Wine's COM and
# gets the no-device answers, regsvr32 /u removes the keys. Runs on what
# `make windows` left in BUILD (build-windows), headless, in a prefix of
# its own there. Movlink3.dll goes the same way when Wine runs 32-bit
# programs (Debian's wine32, from the i386 architecture).
set -eu
build=${1:-build-windows}
export WINEDEBUG=-all WINEPREFIX="$(cd "$build" && pwd)/wine-asio" WINEARCH=win64
# Debian's `wine` runs the 32-bit loader once wine32 is installed; the
# 64-bit prefix and the 64-bit programs need the 64-bit one.
wine64=wine
[ -x /usr/lib/wine/wine64 ] && wine64=/usr/lib/wine/wine64
class='{5B3D9F20-71C4-4e8a-B612-93F0A7D1C2E8}'

fail() { echo "wine smoke: $*"; exit 1; }

# `reg query KEY` in registry view VIEW (32 or 64) must show each line.
expect_key() {
  view=$1 key=$2; shift 2
  out=$($wine64 reg query "$key" /reg:"$view" 2>/dev/null | tr -d '\r') || fail "$key is missing"
  for line in "$@"; do
    echo "$out" | grep -Eq "$line" || fail "$key lacks $line: $out"
  done
}

# A 32-bit process sees the system directory as system32 too; its files
# live in syswow64 and its keys in the registry's 32-bit view.
smoke() {  # DLL HOST FOLDER VIEW LOADER
  dll=$1 host=$2 folder=$3 view=$4 loader=$5
  cp "$build/bin/$dll" "$WINEPREFIX/drive_c/windows/$folder/"
  $loader regsvr32 /s "$dll" || fail "regsvr32 $dll"
  expect_key "$view" 'HKLM\SOFTWARE\ASIO\Tarvik ASIO' "CLSID +REG_SZ +$class" 'Description +REG_SZ +Tarvik ASIO'
  expect_key "$view" "HKCR\\CLSID\\$class\\InprocServer32" "REG_SZ +C:.windows.system32.$dll" \
    'ThreadingModel +REG_SZ +Apartment'
  $loader "$build/bin/$host" >"$WINEPREFIX/host.txt" || { cat "$WINEPREFIX/host.txt"; fail "$host did not get the no-device answers"; }
  tr -d '\r' <"$WINEPREFIX/host.txt"
  $loader regsvr32 /s /u "$dll" || fail "regsvr32 /u $dll"
  ! $wine64 reg query 'HKLM\SOFTWARE\ASIO\Tarvik ASIO' /reg:"$view" >/dev/null 2>&1 || fail "the ASIO key stayed"
  ! $wine64 reg query "HKCR\\CLSID\\$class" /reg:"$view" >/dev/null 2>&1 || fail "the class key stayed"
  echo "wine smoke: $dll registered, created and unregistered"
}

$wine64 wineboot -i >/dev/null 2>&1 || fail "wineboot"
smoke Movlink6.dll asio-smoke-host.exe system32 64 $wine64
if [ -d /usr/lib/i386-linux-gnu/wine ]; then
  smoke Movlink3.dll asio-smoke-host32.exe syswow64 32 wine
else
  echo "wine smoke: no 32-bit Wine (Debian's wine32) here; Movlink3.dll is built, its layouts checked at compile time"
fi
