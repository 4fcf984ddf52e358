#!/usr/bin/env bash
# Installs what the cleaner needs and is missing (no Wine, no Windows toolchain, no
# test libraries), builds the cleaner alone and runs it with the given arguments:
#   tools/run.sh [--dry-run] [--json] [--log FILE] [--quiet] [--exclude GLOB ...] [--jobs N] [PATH ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-cleaner
"$root/tools/setup.sh" cleaner
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_TESTS=OFF -DTAVIK_BENCH=OFF >/dev/null
cmake --build "$build" --target tavikmaya >/dev/null
exec "$build/tavikmaya" "$@"
