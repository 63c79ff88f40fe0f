#!/usr/bin/env bash
# Runs the same load against relay-proxy and against nghttpx (as an HTTP/2 forward proxy), both
# in front of the same development relay, alternating the two, and prints a table of medians.
# relay-proxy's tunnel set-up latency is also taken through SOCKS5 (the socks5_latency rows).
# The keepalive test sends plain http requests on keep-alive connections: relay-proxy carries
# them on CONNECT tunnels, nghttpx as HTTP/2 requests that the relay forwards (--forward-http).
#
#   bench/run.sh                    # full run: 5 rounds, 2 GiB bulk, 10,000 idle tunnels
#   ROUNDS=1 BULK_MIB=256 PARALLEL_MIB=256 LATENCY_COUNT=300 IDLE=0,1000 bench/run.sh   # quick
#
# Environment: ROUNDS, BULK_MIB, PARALLEL_MIB, PARALLEL (e.g. 50,500), LATENCY_COUNT, IDLE
# (e.g. 0,1000,10000), KEEPALIVE_COUNT (GETs per keep-alive figure), TESTS (which tests, in the
# order run: idle,download,upload,latency,parallel,keepalive by default), BUILD (build directory,
# default build/), KEEP=1 keeps the work directory.
#
#   TESTS=keepalive ROUNDS=3 bench/run.sh   # the keep-alive figures alone
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
ROUNDS="${ROUNDS:-5}"
BULK_MIB="${BULK_MIB:-2048}"
PARALLEL_MIB="${PARALLEL_MIB:-1024}"
PARALLEL="${PARALLEL:-50,500}"
LATENCY_COUNT="${LATENCY_COUNT:-2000}"
IDLE="${IDLE:-0,1000,10000}"
KEEPALIVE_COUNT="${KEEPALIVE_COUNT:-1000}"
TESTS="${TESTS:-idle,download,upload,latency,parallel,keepalive}"
# The tests taken on the proxies' shared processes (and on the direct line): all but idle.
IFS=, read -ra TURNS <<<"$TESTS"
for i in "${!TURNS[@]}"; do [[ "${TURNS[$i]}" == idle ]] && unset 'TURNS[i]'; done
TURNS=("${TURNS[@]}")

command -v nghttpx >/dev/null || { echo "nghttpx not found (Debian package nghttp2-proxy)" >&2; exit 1; }
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" -j2 --target relay-proxy dev-relay relay-bench >/dev/null
BENCH="$BUILD/bench/relay-bench"

# 10,000 idle tunnels take 10,000 sockets in the load tool, the proxy and the relay each (and
# in the origin, a process of its own): every one of them stays under a hard limit of 20,000.
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < 10300)); then
  echo "descriptor limit $(ulimit -n) is too low for 10,000 idle tunnels; IDLE=$IDLE" >&2
fi

WORK="$(mktemp -d /tmp/relay-bench.XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ "${KEEP:-0}" == 1 ]] || rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# shellcheck source=scripts/dev-relay.sh
source "$ROOT/scripts/dev-relay.sh"

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# Plain http requests from nghttpx come to the relay as HTTP/2 requests, which it forwards to the
# origin; CONNECT streams are served as without the option.
start_dev_relay "$BUILD" "$WORK" --forward-http
PIDS+=("$RELAY_PID")
"$BENCH" origin --host 127.0.0.1 --port 0 >"$WORK/origin.log" 2>&1 &
PIDS+=($!)
ORIGIN_PORT="$(listen_port "$WORK/origin.log")"

# Per proxy: the process whose CPU time and memory are read, the process to stop, its port.
declare -A PROXY_PID PROXY_MAIN PROXY_PORT
start_proxy() {
  local name="$1" port main pid
  port="$(free_port)"
  case "$name" in
  ours)
    "$BUILD/relay-proxy" -listenPort "$port" -listenStatusPort "$(free_port)" \
      -ombrixRelay 127.0.0.1 -ombrixRelayPort "$RELAY_PORT" -certDataFile "$WORK/relay.pem" \
      -token "$TOKEN" >"$WORK/ours.log" 2>&1 &
    main=$!
    pid=$main
    ;;
  nghttpx)
    # One worker, and the same HTTP/2 windows towards the relay as relay-proxy announces.
    nghttpx --http2-proxy -f"127.0.0.1,$port;no-tls" -b"127.0.0.1,$RELAY_PORT;;proto=h2;tls" -k \
      --add-request-header="proxy-authorization: PrivacyToken token=$TOKEN" \
      --workers=1 --backend-http2-window-size=4194304 \
      --backend-http2-connection-window-size=1073741824 \
      --conf=/dev/null --accesslog-file=/dev/null --errorlog-file="$WORK/nghttpx.log" \
      >>"$WORK/nghttpx.log" 2>&1 &
    main=$!
    pid=""
    for _ in $(seq 1 100); do
      pid="$(pgrep -P "$main" | head -1 || true)"
      [[ -n "$pid" ]] && break
      sleep 0.05
    done
    [[ -n "$pid" ]] || { echo "nghttpx started no worker" >&2; cat "$WORK/nghttpx.log" >&2; exit 1; }
    ;;
  esac
  PIDS+=("$main")
  PROXY_PID[$name]=$pid
  PROXY_MAIN[$name]=$main
  PROXY_PORT[$name]=$port
  wait_port "$port"
}

stop_proxy() {
  kill "${PROXY_MAIN[$1]}" 2>/dev/null || true
  wait "${PROXY_MAIN[$1]}" 2>/dev/null || true
}

load() { # name round tests [protocol: connect (default) or socks5]
  local name="$1" round="$2" tests="$3" protocol="${4:-connect}"
  local args=(load --origin-port "$ORIGIN_PORT" --relay-pid "$RELAY_PID" --bulk-mib "$BULK_MIB"
    --parallel-mib "$PARALLEL_MIB" --parallel "$PARALLEL" --latency-count "$LATENCY_COUNT"
    --idle "$IDLE" --keepalive-count "$KEEPALIVE_COUNT" --tests "$tests" --protocol "$protocol")
  if [[ "$name" != direct ]]; then
    args+=(--proxy-port "${PROXY_PORT[$name]}" --pid "${PROXY_PID[$name]}")
  fi
  "$BENCH" "${args[@]}" | tee -a "$WORK/$name.$round.txt" | sed "s/^/  $name: /"
}

# The two proxies take turns test by test, so that each pair of figures is taken within seconds
# of each other on a machine whose speed drifts; which one goes first changes every round.
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round" >&2
  if ((round % 2)); then order=(ours nghttpx); else order=(nghttpx ours); fi
  if ((${#TURNS[@]})); then load direct "$round" "$(IFS=,; echo "${TURNS[*]}")" >&2; fi
  # Memory is read on a fresh process, throughput on another.
  if [[ ",$TESTS," == *,idle,* ]]; then
    for name in "${order[@]}"; do
      start_proxy "$name"
      load "$name" "$round" idle >&2
      stop_proxy "$name"
    done
  fi
  for name in "${order[@]}"; do start_proxy "$name"; done
  for test in "${TURNS[@]}"; do
    for name in "${order[@]}"; do
      load "$name" "$round" "$test" >&2
      # Set-up through SOCKS5 on the same process right after its HTTP CONNECT figures
      # (socks5_latency_*; nghttpx speaks no SOCKS).
      if [[ "$test" == latency && "$name" == ours ]]; then load ours "$round" latency socks5 >&2; fi
    done
  done
  for name in "${order[@]}"; do stop_proxy "$name"; done
done

# Table of medians: figure, ours, nghttpx, ours/nghttpx (of the medians), paired (the median of
# the rounds' own ratios), direct TCP.
echo
echo "relay-bench $(date -u +%Y-%m-%dT%H:%MZ), $ROUNDS rounds, bulk ${BULK_MIB} MiB, parallel ${PARALLEL_MIB} MiB total, $LATENCY_COUNT set-ups, idle $IDLE, $KEEPALIVE_COUNT keep-alive GETs"
awk '
  function median(list,   n, i, j, t, v) {
    n = split(list, v, " ")
    if (n == 0) return ""
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  {
    n = split(FILENAME, parts, "/"); split(parts[n], name, ".")  # NAME.ROUND.txt
    src = name[1]; round = name[2]
    vals[src SUBSEP $1] = vals[src SUBSEP $1] " " $2
    byRound[src SUBSEP $1 SUBSEP round] = $2
    rounds[round] = 1
    if (!($1 in seen)) { seen[$1] = 1; order[++nfig] = $1; unit[$1] = $3 }
  }
  END {
    printf "| %-40s | %12s | %12s | %12s | %8s | %12s |\n", "figure", "ours", "nghttpx", "ours/nghttpx", "paired", "direct TCP"
    printf "|%s|%s|%s|%s|%s|%s|\n", "------------------------------------------", "--------------", "--------------", "--------------", "----------", "--------------"
    for (i = 1; i <= nfig; i++) {
      f = order[i]
      o = median(vals["ours" SUBSEP f]); g = median(vals["nghttpx" SUBSEP f]); d = median(vals["direct" SUBSEP f])
      r = (o != "" && g != "" && g + 0 != 0) ? sprintf("%.2f", o / g) : "-"
      o = (o == "") ? "-" : sprintf("%.3f", o); g = (g == "") ? "-" : sprintf("%.3f", g)
      d = (d == "") ? "-" : sprintf("%.3f", d)
      ratios = ""
      for (k in rounds) {
        ko = "ours" SUBSEP f SUBSEP k; kg = "nghttpx" SUBSEP f SUBSEP k
        if ((ko in byRound) && (kg in byRound) && byRound[kg] + 0 != 0) ratios = ratios " " byRound[ko] / byRound[kg]
      }
      p = median(ratios); p = (p == "") ? "-" : sprintf("%.2f", p)
      printf "| %-40s | %12s | %12s | %12s | %8s | %12s |\n", f " (" unit[f] ")", o, g, r, p, d
    }
  }' "$WORK"/ours.*.txt "$WORK"/nghttpx.*.txt "$WORK"/direct.*.txt
