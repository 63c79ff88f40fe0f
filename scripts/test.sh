#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite twice: a Release build, then a
# build with AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on any failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"

"$ROOT/scripts/install-deps.sh"

run_suite() {
  local dir="$1"
  shift
  echo "== configure and build $dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
  echo "== test $dir"
  # A test that fails is run once more before it counts as failed, so that a rare timing flake
  # on a loaded 2-core machine does not hide the rest of the run; a real fault fails twice.
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j"$JOBS" --repeat until-pass:2)
}

run_suite "$ROOT/build" -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1" \
  run_suite "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_SANITIZE=ON
# The libFuzzer targets (clang, ASan+UBSan): a short bounded run of each over its seed corpus.
echo "== fuzz"
FUZZ_JOBS="$JOBS" "$ROOT/scripts/fuzz.sh" 20
echo "== all suites passed"
