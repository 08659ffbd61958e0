#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
# The last line printed is CTest's summary of the full suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# 1. The pure libraries under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARY_CORE_ONLY=ON \
  -DTESSARY_SANITIZE=ON -DTESSARY_WERROR=$werror -DTESSARY_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-asan -j "$jobs"
echo "== sanitizer tests"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j "$jobs" --output-on-failure -LE fuzz | tail -n 3)
echo "== fuzzing (seed replay and a short run)"
(cd build-asan && ctest -j "$jobs" --output-on-failure -L fuzz | tail -n 3)

# 2. The full program, its unit, integration and end-to-end tests.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_WERROR=$werror >/dev/null
cmake --build build -j "$jobs"
echo "== full suite"
cd build
ctest -j "$jobs" --output-on-failure
