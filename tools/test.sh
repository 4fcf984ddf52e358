#!/usr/bin/env bash
# Builds everything and runs every test: native (under AddressSanitizer and
# UndefinedBehaviorSanitizer, the worker also under ThreadSanitizer), the Debian
# package, the x86_64 Windows build under Wine, and the shipped 32-bit Windows build:
# its cleaner and its window program under 32-bit Wine, where the machine runs
# 32-bit programs (a step that cannot run here is skipped, and says why).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
cd "$root"
"$here/setup.sh" || { echo "setup failed"; exit 1; }

jobs=$(nproc)
passed=0
failed=0
skipped=0
failures=()
step() {  # step NAME COMMAND...
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== FAILED: $name"
  fi
}

skip() {  # skip NAME REASON
  skipped=$((skipped + 1))
  echo "=== SKIPPED: $1: $2"
}

build() {  # build DIR [--target TARGET]... CMAKE-ARGS...: every target unless some are named
  local dir=$1 targets=()
  shift
  while [ "${1:-}" = --target ]; do
    targets+=(--target "$2")
    shift 2
  done
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
  cmake --build "$dir" "${targets[@]}" -j "$jobs" 2>&1 | grep -E 'error|FAILED' ; return "${PIPESTATUS[0]}"
}

testdata_win="Z:$(realpath ../shared/testdata/maya-usd | tr / '\\')"

step "native build, address and undefined-behaviour sanitizers" \
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVIK_SANITIZE=address,undefined -DTAVIK_BENCH=OFF
step "native tests, address and undefined-behaviour sanitizers" \
  ctest --test-dir build-asan --output-on-failure
step "native build, thread sanitizer" \
  build build-tsan -DCMAKE_BUILD_TYPE=Debug -DTAVIK_SANITIZE=thread -DTAVIK_BENCH=OFF
step "scan worker and walk tests, thread sanitizer" \
  env TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/scan_tests
step "window progress channel tests, thread sanitizer" \
  env TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/app_tests
step "skin packer" tests/app/pack_skin_test.sh
step "native release build with benchmarks" build build -DCMAKE_BUILD_TYPE=Release
step "cleaner stopped at random times keeps every scene (SIGKILL, SIGTERM, SIGHUP)" \
  tests/cli/kill_test.sh build/tavikmaya 16
step "debian package" tests/cli/package_test.sh build
step "guard end to end (tavikmaya --watch under address and undefined-behaviour sanitizers)" \
  tests/guard/guard_e2e_test.py build-asan/tavikmaya
step "guard end to end, repairs on several threads (thread sanitizer)" \
  env TSAN_OPTIONS=halt_on_error=1 tests/guard/guard_e2e_test.py build-tsan/tavikmaya
step "sweep on a one-node slurm cluster (plan, parts, merge)" tests/farm/slurm_sweep_test.sh build/tavikmaya
step "windows x86_64 build" build build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
step "windows engine tests under wine" env TAVIK_TESTDATA="$testdata_win" tools/wine-run.sh build-win64/tests/engine_tests.exe
step "windows scan tests under wine" env TAVIK_TESTDATA="$testdata_win" tools/wine-run.sh build-win64/tests/scan_tests.exe
step "windows kit tests under wine" tools/wine-run.sh build-win64/tests/kit_tests.exe
step "windows kit window layer under wine" tools/wine-run.sh build-win64/tests/kit_win32_tests.exe
step "windows kit window on screen (wine, xvfb, xdotool)" tests/kit/kit_window_test.sh build-win64
step "windows cleaner under wine" tests/cli/wine_cleaner_test.sh build-win64/tavikmaya-cli.exe
step "windows window program tests under wine" tools/wine-run.sh build-win64/tests/app_tests.exe
step "window program end to end (wine, xvfb, xdotool)" tests/app/window_e2e_test.sh build-win64
step "window program at 96, 120, 144 and 192 DPI (wine, xvfb)" tests/app/window_dpi_test.sh build-win64
# The shipped build: the programs and the crash and file-holding test programs the
# end-to-end test uses, run under 32-bit Wine in prefixes of their own (build-win32/wine-*).
step "windows i686 build (shipped)" \
  build build-win32 --target TavikMaya --target tavikmaya --target crash_test --target hold_file \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release -DTAVIK_BENCH=OFF
if why=$(tools/wine-runs-32bit.sh build-win32/wine-cleaner build-win32/wine-e2e); then
  step "windows i686 cleaner under 32-bit wine" tests/cli/wine_cleaner_test.sh build-win32/tavikmaya-cli.exe
  step "window program i686 end to end (32-bit wine, xvfb, xdotool)" tests/app/window_e2e_test.sh build-win32
else
  skip "the shipped i686 build under 32-bit wine (cleaner, window program end to end)" \
    "this machine cannot run 32-bit Windows programs: $why"
fi

echo
for name in "${failures[@]}"; do echo "failed: $name"; done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
