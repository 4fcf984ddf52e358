#!/usr/bin/env bash
# Runs a Windows program under Wine in a private, headless prefix and returns its
# exit status. The prefix is made on first use: a font replacement so that
# "微软雅黑" resolves to an installed CJK font, a drive D: mapped to a scratch
# folder (named to the program in TAVIK_TEST_DRIVE), and an Xvfb display for
# programs that open windows.
#   tools/wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
state=${TAVIK_WINE_STATE:-$root/build-wine}
export WINEPREFIX=$state/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers

# Debian's wine command (and wineboot, winepath) starts the 32-bit loader whenever
# wine32:i386 is installed, even where the kernel refuses 32-bit programs; the 64-bit
# loader then runs everything but the 32-bit build (tools/wine-runs-32bit.sh).
if [ -x /usr/lib/wine/wine64 ] && ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  export WINELOADER=/usr/lib/wine/wine64
  wine() { "$WINELOADER" "$@"; }
  wineboot() { "$WINELOADER" wineboot.exe "$@"; }
  winepath() { "$WINELOADER" winepath.exe "$@"; }
fi

mkdir -p "$state"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  reg=$state/fonts.reg
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n"微软雅黑"="WenQuanYi Micro Hei"\r\n' |
    iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } > "$reg"
  wine regedit /S "$(winepath -w "$reg" 2>/dev/null)" >/dev/null 2>&1 || true
  wineserver -w
fi

drive=$state/drive-d
mkdir -p "$drive"
ln -sfn "$drive" "$WINEPREFIX/dosdevices/d:"
export TAVIK_TEST_DRIVE=D:

if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  display=$((90 + RANDOM % 400))
  Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  export DISPLAY=":$display"
fi

status=0
wine "$@" || status=$?
exit $status
