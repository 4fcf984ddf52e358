#!/usr/bin/env bash
# Whether this machine runs 32-bit Windows programs (the shipped i686 build) under
# Wine: exit status 0 when it does; otherwise 1, with the reason on standard output.
# That takes the 32-bit half of Wine (wine32:i386) and a kernel that runs 32-bit
# programs. A Wine prefix made before the 32-bit half was installed cannot start them
# ("could not load kernel32.dll"): each given state folder's prefix that lacks the
# 32-bit system files is removed, so that the next run makes it anew.
#   tools/wine-runs-32bit.sh [STATE-DIR ...]    (STATE-DIR/prefix, as tools/wine-run.sh keeps it)
set -uo pipefail

if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed'; then
  echo "wine32:i386 is not installed (tools/setup.sh installs it where the machine takes the i386 architecture)"
  exit 1
fi
# Debian's 32-bit Wine loader: a 32-bit program of the host itself.
loader=/usr/lib/wine/wine
if [ ! -x "$loader" ]; then
  echo "wine32:i386 is installed but its loader $loader is missing"
  exit 1
fi
if ! answer=$("$loader" --version 2>&1); then
  echo "the kernel does not run 32-bit programs: $loader --version: ${answer##*: }"
  exit 1
fi

for state in "$@"; do
  prefix=$state/prefix
  if [ -f "$prefix/system.reg" ] && [ ! -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ]; then
    echo "wine-runs-32bit: $prefix was made without 32-bit Wine; removing it" >&2
    rm -rf "$prefix"
  fi
done
exit 0
