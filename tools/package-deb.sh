#!/usr/bin/env bash
# Builds the Debian package of the command-line cleaner and prints its path:
#   tools/package-deb.sh    ->  build-package/tavikmaya_VERSION_amd64.deb
# Install it with: sudo apt install ./build-package/tavikmaya_VERSION_amd64.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
dir=$root/build-package
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_TESTS=OFF -DTAVIK_BENCH=OFF >/dev/null
cmake --build "$dir" --target tavikmaya tavikmaya_man >/dev/null
rm -f "$dir"/tavikmaya_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/tavikmaya_*.deb
