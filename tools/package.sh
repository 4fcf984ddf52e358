#!/usr/bin/env bash
# Builds the shipped 32-bit Windows release and packs it as TavikMaya-<version>-win32.zip:
# the window program TavikMaya.exe, the console cleaner tavikmaya-cli.exe and a read-me.
# The same sources give the same bytes: the executables carry no link time and no build
# folder, and the archive's entries are sorted, stored, and dated 1980-01-01 00:00.
#   tools/package.sh [OUT-DIR]     (default: build-package-win32/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build-package-win32}")
build=$root/build-package-win32

"$root/tools/setup.sh"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTAVIK_TESTS=OFF -DTAVIK_BENCH=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target TavikMaya tavikmaya >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package: no project version in $build/CMakeCache.txt" >&2; exit 1; }
name=TavikMaya-$version-win32
mkdir -p "$out"

python3 - "$root/tools" "$out/$name.zip" "$name" "$version" "$build/app/TavikMaya.exe" "$build/tavikmaya-cli.exe" <<'EOF'
import os, sys
tools, zip_path, folder, version, window_exe, cli_exe = sys.argv[1:]
sys.path.insert(0, tools)
from pack_skin import build_archive

readme = f"""TavikMaya {version} for Windows
=============================

TavikMaya removes the "Oskerel" script infection from Autodesk Maya files (.ma, .mb, .mel).
Every infected file is repaired at once; the infected file itself is kept beside it as
<name>.backup (for example scene.ma.backup).

TavikMaya.exe      the window program. Run it as administrator (it asks for the rights).
                   "开始扫描" scans every drive, "自定义扫描" one folder that you pick.
                   Every infected file and the outcome of its repair is written to
                   TavikMaya.log in the folder the program was started from.

tavikmaya-cli.exe  the same cleaner for the command line and scripts:
                   tavikmaya-cli [--dry-run] [--json] [--log FILE] [--quiet] [PATH ...]
                   Without PATH every drive is scanned; --dry-run changes nothing.
                   Exit status: 0 nothing infected, 1 infected files found and repaired,
                   2 a repair failed or a PATH could not be scanned.

Both programs are single files and need nothing else installed.
"""

def read(path):
    with open(path, "rb") as f:
        return f.read()

entries = sorted([
    (f"{folder}/README.txt", ("\ufeff" + readme).replace("\n", "\r\n").encode("utf-8")),
    (f"{folder}/TavikMaya.exe", read(window_exe)),
    (f"{folder}/tavikmaya-cli.exe", read(cli_exe)),
])
partial = zip_path + ".partial"
with open(partial, "wb") as f:
    f.write(build_archive(entries))
os.replace(partial, zip_path)
EOF
echo "$out/$name.zip"
