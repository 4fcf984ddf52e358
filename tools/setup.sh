#!/usr/bin/env bash
# Installs, only when missing, the Debian packages a task needs:
#   tools/setup.sh cleaner   the command-line cleaner alone (compiler, CMake and the
#                            libraries its configure step finds; no Wine, no mingw)
#   tools/setup.sh [all]     everything the build and the tests need, the 32-bit Wine
#                            (wine32:i386) that runs the shipped i686 build included
#                            where the machine takes a second architecture
set -euo pipefail

set_name=${1:-all}
cleaner=(g++ cmake ninja-build zlib1g-dev libcli11-dev nlohmann-json3-dev libsqlite3-dev)
all=(
  "${cleaner[@]}" make pkg-config dpkg-dev file
  googletest libgtest-dev libbenchmark-dev
  mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine wine64 xvfb xdotool imagemagick fonts-wqy-microhei python3 unzip
  x11-utils procps
  systemd fuse3 libfuse3-dev slurmctld slurmd slurm-client munge iproute2
)
case $set_name in
  cleaner) packages=("${cleaner[@]}") ;;
  all) packages=("${all[@]}") ;;
  *) echo "usage: tools/setup.sh [cleaner|all]" >&2; exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=false
install() {  # install PACKAGE...: those of them that are missing
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}" >&2
  if ! $updated; then
    $SUDO apt-get update -qq
    updated=true
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install "${packages[@]}"
[ "$set_name" = all ] || exit 0

# The shipped window program is a 32-bit build; Wine runs it only with its 32-bit half,
# which comes from the i386 architecture. Where that cannot be had, the tests say so
# and run the x86_64 build alone.
installed wine32:i386 && exit 0
if [ "$(dpkg --print-architecture)" != amd64 ]; then
  echo "setup: no wine32:i386 on a $(dpkg --print-architecture) machine; the shipped 32-bit build will not be run" >&2
  exit 0
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  updated=false
fi
install wine32:i386 ||
  echo "setup: wine32:i386 could not be installed; the shipped 32-bit build will not be run" >&2
