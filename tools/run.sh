#!/usr/bin/env bash
# Installs what is missing, builds the cleaner and runs it with the given arguments:
#   tools/run.sh [--dry-run] [--json] [--log FILE] [--quiet] [--exclude GLOB ...] [PATH ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target tavikmaya >/dev/null
exec "$root/build/tavikmaya" "$@"
