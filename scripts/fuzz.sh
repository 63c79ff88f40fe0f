#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build-fuzz and runs each one for the
# given number of seconds (default 60) over a working copy of its seed corpus in fuzz/corpus.
# Exits non-zero when a target crashes, leaks, times out or fails to build; a reproducer is
# kept in build-fuzz/fuzz-artifacts. New corpus entries stay in the temporary copy: merge them
# into fuzz/corpus by hand (e.g. <target> -merge=1 fuzz/corpus/<target> <dir>) when worth it.
#
#   scripts/fuzz.sh            # 60 s per target
#   scripts/fuzz.sh 600        # longer runs
#   FUZZ_TARGETS="pem_fuzz" scripts/fuzz.sh 30
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECS="${1:-60}"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
JOBS="${FUZZ_JOBS:-2}"

# Longest input per target: enough for the structures each one reads.
declare -A MAX_LEN=(
  [options_fuzz]=512
  [http1_roundtrip_fuzz]=4096
  [destination_fuzz]=256
  [admission_fuzz]=256
  [quote_fuzz]=512
  [pem_fuzz]=4096
  [h2_session_fuzz]=4096
  [socks5_fuzz]=1024
  [http1_response_fuzz]=4096
  [netlink_events_fuzz]=4096
)
# Further options per target.
declare -A EXTRA=()
TARGETS="${FUZZ_TARGETS:-options_fuzz http1_roundtrip_fuzz destination_fuzz admission_fuzz quote_fuzz pem_fuzz h2_session_fuzz socks5_fuzz http1_response_fuzz netlink_events_fuzz}"

if [[ ! -f "$BUILD/build.ninja" ]]; then
  echo "== configure $BUILD"
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DRELAY_FUZZ=ON \
    -DRELAY_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
echo "== build fuzz targets in $BUILD"
cmake --build "$BUILD" --target fuzz_all -j"$JOBS"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
ARTIFACTS="$BUILD/fuzz-artifacts"
mkdir -p "$ARTIFACTS"

failed=()
summary=()
for target in $TARGETS; do
  bin="$BUILD/fuzz/$target"
  corpus="$WORK/corpus/$target"
  mkdir -p "$corpus"
  if [[ -d "$ROOT/fuzz/corpus/$target" ]]; then cp -r "$ROOT/fuzz/corpus/$target/." "$corpus/"; fi
  log="$WORK/$target.log"
  echo "== fuzz $target for ${SECS}s"
  status=0
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}" \
    UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}" \
    "$bin" "$corpus" -max_total_time="$SECS" -max_len="${MAX_LEN[$target]:-4096}" \
    -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 ${EXTRA[$target]:-} \
    -artifact_prefix="$ARTIFACTS/$target-" >"$log" 2>&1 || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)"
  summary+=("$(printf '%-22s %10s executions in %ss' "$target" "${execs:-?}" "$SECS")")
  if [[ $status -ne 0 ]]; then
    echo "!! $target failed (exit $status); log tail:"
    tail -n 60 "$log"
    failed+=("$target")
  fi
done

echo "== fuzz summary"
printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "!! failed: ${failed[*]} (reproducers in $ARTIFACTS)"
  exit 1
fi
echo "== all fuzz targets ran clean"
