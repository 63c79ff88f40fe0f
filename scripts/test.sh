#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite twice: a Release build, then a
# build with AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on any failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"

"$ROOT/scripts/install-deps.sh" test

run_suite() {
  local dir="$1"
  shift
  echo "== configure and build $dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
  echo "== test $dir"
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j"$JOBS") && return 0
  # A failure counts, unless the test is named in tests/flaky.txt: those get one more run.
  local failed=() name
  # Lines are "number:name", a parameterised name followed by "  # GetParam() = ...".
  while IFS=: read -r _ name; do failed+=("${name%%  #*}"); done \
    <"$dir/Testing/Temporary/LastTestsFailed.log"
  for name in "${failed[@]}"; do
    if ! grep -qE "^${name//./\\.}([[:space:]]|$)" "$ROOT/tests/flaky.txt"; then
      echo "!! $name failed (not a known flaky test)"
      return 1
    fi
  done
  echo "== known flaky tests failed, running them once more: ${failed[*]}"
  for name in "${failed[@]}"; do
    (cd "$dir" && ctest --output-on-failure --timeout 300 -R "^${name//./\\.}\$") || return 1
  done
}

run_suite "$ROOT/build" -DCMAKE_BUILD_TYPE=Release -DRELAY_BUILD_TESTS=ON
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1" \
  run_suite "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_SANITIZE=ON -DRELAY_BUILD_TESTS=ON
# The libFuzzer targets (clang, ASan+UBSan): a short bounded run of each over its seed corpus.
echo "== fuzz"
FUZZ_JOBS="$JOBS" "$ROOT/scripts/fuzz.sh" 20
echo "== all suites passed"
