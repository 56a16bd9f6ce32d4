#!/bin/sh
# Movapanl.exe under Wine on a virtual display. Wine has no Movakern, so no
# unit answers and the no-device dialog must show with its English texts;
# window-texts.exe reads its title and controls through Wine's window list,
# a screenshot is kept in BUILD (movapanl-nodevice.png), and OK ends the
# program. Runs on what `make windows` left in BUILD (build-windows), in a
# Wine prefix of its own there.
set -eu
if [ "${1:-}" != --inside ]; then
  build=$(cd "${1:-build-windows}" && pwd)
  exec xvfb-run -a -s "-screen 0 1024x768x24" sh "$0" --inside "$build"
fi
build=$2
export WINEDEBUG=-all WINEPREFIX="$build/wine-settings" WINEARCH=win64 LANG=en_US.UTF-8
# With 32-bit Wine installed, `wine` is the 32-bit loader, which makes a
# 32-bit prefix; these programs are 64-bit.
wine=wine
[ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
title='Tarvik Driver Settings'

fail() { echo "wine smoke (settings): $*"; exit 1; }
# A copy left by an earlier run would hold the single-instance mutex on a
# display that is gone; this run's Wine goes with it, whatever happens.
wineserver -k 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT

$wine "$build/bin/Movapanl.exe" DrvConfig 0 >/dev/null 2>&1 &
program=$!
texts=
for attempt in $(seq 120); do
  texts=$($wine "$build/bin/window-texts.exe" "$title" 2>/dev/null | tr -d '\r') || true
  [ -z "$texts" ] || break
  sleep 1
done
[ -n "$texts" ] || fail "no window titled \"$title\" came up"

tab=$(printf '\t')
for line in \
    "title${tab}${title}" \
    "style${tab}no-sysmenu" \
    "1041${tab}1${tab}The device is not connected.\\\\nPlease connect the device before you execute." \
    "1035${tab}0${tab}Show \"README\"" \
    "1${tab}1${tab}OK"; do
  printf '%s\n' "$texts" | grep -qxF "$(printf '%b' "$line")" || fail "missing \"$line\" in:
$texts"
done

import -window root "$build/movapanl-nodevice.png" || fail "no screenshot"

$wine "$build/bin/window-texts.exe" "$title" --press 1 >/dev/null 2>&1 || fail "cannot press OK"
for attempt in $(seq 60); do
  kill -0 "$program" 2>/dev/null || break
  sleep 1
done
! kill -0 "$program" 2>/dev/null || fail "Movapanl.exe did not end after OK"
echo "wine smoke (settings): the no-device dialog showed its English texts; screenshot $build/movapanl-nodevice.png"
