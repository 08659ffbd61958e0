#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
# The last line printed is CTest's summary of the full suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh
. scripts/node-env.sh

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# 1. The pure libraries under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARY_CORE_ONLY=ON \
  -DTESSARY_SANITIZE=ON -DTESSARY_WERROR=$werror -DTESSARY_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >build-asan.configure.log 2>&1 \
  || { cat build-asan.configure.log; exit 1; }
cmake --build build-asan -j "$jobs"
# Runs ctest in a build dir, keeps the full log there and prints only the
# summary, or the failures' output when something failed.
quiet_ctest() {
  local dir=$1; shift
  local log="$dir/ctest-$(echo "$*" | tr -c 'a-zA-Z0-9' '_').log"
  if (cd "$dir" && ctest -j "$jobs" --output-on-failure "$@") >"$log" 2>&1; then
    grep -E 'tests passed|No tests were found' "$log" || tail -n 3 "$log"
  else
    cat "$log"
    return 1
  fi
}
echo "== sanitizer tests (build took ${SECONDS}s so far)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 quiet_ctest build-asan -LE fuzz
echo "== fuzzing (seed replay and a short run)"
quiet_ctest build-asan -L fuzz

# 2. The full program, its unit, integration and end-to-end tests.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_WERROR=$werror \
  >build.configure.log 2>&1 || { cat build.configure.log; exit 1; }
cmake --build build -j "$jobs"
echo "== benchmarks in the harness (figures only, never failing the run)"
(cd build && ctest -V -L bench 2>&1 | grep -E 'FIGURE|tests passed|Failed' || true)
echo "== full suite (${SECONDS}s so far)"
cd build
ctest -j "$jobs" --output-on-failure -LE bench
