#!/usr/bin/env bash
# Runs the same load against relay-proxy and against nghttpx (as an HTTP/2 forward proxy), both
# in front of the same relay, alternating the two, and prints a table of medians.
# relay-proxy's tunnel set-up latency is also taken through SOCKS5 (the socks5_latency rows).
# The keepalive test sends plain http requests on keep-alive connections: relay-proxy carries
# them on CONNECT tunnels, nghttpx as HTTP/2 requests that the relay forwards (--forward-http).
#
#   bench/run.sh                    # full run: 5 rounds, 2 GiB bulk, 10,000 idle tunnels
#   ROUNDS=1 BULK_MIB=256 PARALLEL_MIB=256 LATENCY_COUNT=300 IDLE=0,1000 bench/run.sh   # quick
#   RELAYS=independent TESTS=idle,download,upload,latency bench/run.sh   # nghttpx as the relay
#   RELAYS=dev,independent TESTS= DELAYS=10,20 bench/run.sh   # set-up and burst, relay far away
#
# Environment: ROUNDS, BULK_MIB, PARALLEL_MIB, PARALLEL (e.g. 50,500), LATENCY_COUNT, IDLE
# (e.g. 0,1000,10000), KEEPALIVE_COUNT (GETs per keep-alive figure), TESTS (which tests, in the
# order run: idle,download,upload,latency,parallel,keepalive by default), BUILD (build directory
# of relay-proxy and dev-relay, default build/), BENCH_BUILD (build directory of relay-bench,
# default BUILD), KEEP=1 keeps the work directory.
# RELAYS: the relays, each taking the whole set of tests in turn: dev (the development relay,
# default) and independent (nghttpx as the relay: a TLS front, nghttpx with cleartext HTTP/2,
# and the origin as its HTTP/1.1 CONNECT backend); the independent relay's figures start with
# "ind_".
# DELAYS: relay round trips in ms (e.g. 10,20; default none): per relay and round trip, both
# proxies are started afresh behind a delaying forwarder (half the round trip each way) and take
# DELAY_TESTS (latency,burst by default): DELAY_LATENCY_COUNT set-ups (100 by default), and the
# burst of BURST tunnels (50) opened at once while the proxy dials a spare connection (the
# forwarder holds the first bytes of every dial BURST_DIAL_MS more, 1000 by default: a dial
# whose SYN was lost) against the same burst without a dial. Their figures start with
# "rttN_", and carry "_rtt" twins in relay round trips.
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
TESTS="${TESTS-idle,download,upload,latency,parallel,keepalive}"
BENCH_BUILD="${BENCH_BUILD:-$BUILD}"
RELAYS="${RELAYS:-dev}"
DELAYS="${DELAYS:-}"
DELAY_TESTS="${DELAY_TESTS:-latency,burst}"
DELAY_LATENCY_COUNT="${DELAY_LATENCY_COUNT:-100}"
BURST="${BURST:-50}"
BURST_DIAL_MS="${BURST_DIAL_MS:-1000}"
# The tests taken on the proxies' shared processes (and on the direct line): all but idle.
IFS=, read -ra TURNS <<<"$TESTS"
for i in "${!TURNS[@]}"; do [[ "${TURNS[$i]}" == idle ]] && unset 'TURNS[i]'; done
TURNS=("${TURNS[@]}")
IFS=, read -ra RELAY_LIST <<<"$RELAYS"
IFS=, read -ra DELAY_LIST <<<"$DELAYS"
for r in "${RELAY_LIST[@]}"; do
  [[ "$r" == dev || "$r" == independent ]] || { echo "unknown relay $r (dev, independent)" >&2; exit 2; }
done
for d in "${DELAY_LIST[@]}"; do
  [[ "$d" =~ ^[0-9]+$ && "$d" -gt 0 ]] || { echo "bad round trip $d in DELAYS" >&2; exit 2; }
done

command -v nghttpx >/dev/null || { echo "nghttpx not found (Debian package nghttp2-proxy)" >&2; exit 1; }
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD" -j2 --target relay-proxy dev-relay >/dev/null
if [[ ! -f "$BENCH_BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BENCH_BUILD" -j2 --target relay-bench >/dev/null
BENCH="$BENCH_BUILD/bench/relay-bench"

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

# Per relay: the port the proxies dial, the process whose CPU time is read, the figures' prefix.
declare -A RELAY_AT RELAY_CPU RELAY_PREFIX
RELAY_AT[dev]=$RELAY_PORT
RELAY_CPU[dev]=$RELAY_PID
RELAY_PREFIX[dev]=""
if [[ ",$RELAYS," == *,independent,* ]]; then
  command -v nghttpx >/dev/null
  # nghttpx as the relay, on one process: cleartext HTTP/2 in front (the proxies dial without
  # ALPN, which nghttpx's TLS front takes for HTTP/1.1, hence relay-bench's TLS front with the
  # development relay's certificate and cipher order), the CONNECT streams passed on as HTTP/1.1
  # CONNECTs to the origin, which answers them itself. The windows are the development relay's;
  # by default nghttpx holds CONNECTs beyond 8 per host until an earlier one ends.
  IND_H2C_PORT="$(free_port)"
  nghttpx --http2-proxy --single-process --workers=1 -f"127.0.0.1,$IND_H2C_PORT;no-tls" \
    -b"127.0.0.1,$ORIGIN_PORT" --backend-connections-per-host=20000 \
    --frontend-http2-window-size=4194304 --frontend-http2-connection-window-size=67108864 \
    --conf=/dev/null --accesslog-file=/dev/null --errorlog-file="$WORK/relay-nghttpx.log" \
    >>"$WORK/relay-nghttpx.log" 2>&1 &
  PIDS+=($!)
  RELAY_CPU[independent]=$!
  wait_port "$IND_H2C_PORT"
  "$BENCH" tls-front --port 0 --target-port "$IND_H2C_PORT" --cert "$WORK/relay.pem" \
    --key "$WORK/relay.key" >"$WORK/tls-front.log" 2>&1 &
  PIDS+=($!)
  RELAY_AT[independent]="$(listen_port "$WORK/tls-front.log")"
  RELAY_PREFIX[independent]="ind_"
fi

# Per relay and round trip: a delaying forwarder in front of the relay (NAME.RTT), and one that
# also holds the proxy's later dials (NAME.RTT.slow); their logs count the connections.
declare -A DELAY_AT
for r in "${RELAY_LIST[@]}"; do
  for d in "${DELAY_LIST[@]}"; do
    for kind in plain slow; do
      extra=0
      [[ "$kind" == slow ]] && extra=$BURST_DIAL_MS
      "$BENCH" delay --port 0 --target-port "${RELAY_AT[$r]}" --delay-us $((d * 500)) \
        --dial-extra-ms "$extra" >"$WORK/delay.$r.$d.$kind.log" 2>&1 &
      PIDS+=($!)
      DELAY_AT[$r.$d.$kind]="$(listen_port "$WORK/delay.$r.$d.$kind.log")"
    done
  done
done

# Per proxy: the process whose CPU time and memory are read, the process to stop, its port.
declare -A PROXY_PID PROXY_MAIN PROXY_PORT
start_proxy() { # name relay-port
  local name="$1" relay="$2" port main pid
  port="$(free_port)"
  case "$name" in
  ours)
    "$BUILD/relay-proxy" -listenPort "$port" -listenStatusPort "$(free_port)" \
      -ombrixRelay 127.0.0.1 -ombrixRelayPort "$relay" -certDataFile "$WORK/relay.pem" \
      -token "$TOKEN" >>"$WORK/ours.log" 2>&1 &
    main=$!
    pid=$main
    ;;
  nghttpx)
    # One worker, and the same HTTP/2 windows towards the relay as relay-proxy announces.
    nghttpx --http2-proxy -f"127.0.0.1,$port;no-tls" -b"127.0.0.1,$relay;;proto=h2;tls" -k \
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

# The relay the proxies are started against, and the prefix of the figures taken: set per relay
# (and round trip) in the rounds below.
RELAY="" PREFIX="" RTT_MS=0 LATENCY_N="$LATENCY_COUNT"

load() { # name round tests [protocol: connect (default) or socks5]
  local name="$1" round="$2" tests="$3" protocol="${4:-connect}"
  local args=(load --origin-port "$ORIGIN_PORT" --bulk-mib "$BULK_MIB"
    --parallel-mib "$PARALLEL_MIB" --parallel "$PARALLEL" --latency-count "$LATENCY_N"
    --idle "$IDLE" --keepalive-count "$KEEPALIVE_COUNT" --tests "$tests" --protocol "$protocol"
    --prefix "$PREFIX" --relay-rtt-ms "$RTT_MS" --burst "$BURST"
    --burst-spare-wait-ms $((BURST_DIAL_MS + 2000)))
  if [[ "$name" != direct ]]; then
    args+=(--proxy-port "${PROXY_PORT[$name]}" --pid "${PROXY_PID[$name]}"
      --relay-pid "${RELAY_CPU[$RELAY]}")
  fi
  "$BENCH" "${args[@]}" | tee -a "$WORK/$name.$round.txt" | sed "s/^/  $name: /"
}

# Takes the turns of |tests| (comma-separated) on both proxies, started afresh against relay
# port |at| and stopped after, in |order|.
turns() { # round at tests
  local round="$1" at="$2" test name list
  IFS=, read -ra list <<<"$3"
  for name in "${order[@]}"; do start_proxy "$name" "$at"; done
  for test in "${list[@]}"; do
    for name in "${order[@]}"; do
      load "$name" "$round" "$test" >&2
      # Set-up through SOCKS5 on the same process right after its HTTP CONNECT figures
      # (socks5_latency_*; nghttpx speaks no SOCKS).
      if [[ "$test" == latency && "$name" == ours && "$RTT_MS" == 0 ]]; then
        load ours "$round" latency socks5 >&2
      fi
    done
  done
  for name in "${order[@]}"; do stop_proxy "$name"; done
}

# The burst on each proxy alone, started afresh behind the forwarder that holds later dials;
# the forwarder's log tells how many connections the proxy made during it.
burst() { # round relay rtt
  local round="$1" r="$2" d="$3" name log before
  log="$WORK/delay.$r.$d.slow.log"
  for name in "${order[@]}"; do
    before="$(grep -c '^connection accepted' "$log" || true)"
    start_proxy "$name" "${DELAY_AT[$r.$d.slow]}"
    load "$name" "$round" burst >&2
    stop_proxy "$name"
    echo "${PREFIX}burst${BURST}_relay_connections $(($(grep -c '^connection accepted' "$log" || true) - before)) count" |
      tee -a "$WORK/$name.$round.txt" | sed "s/^/  $name: /" >&2
  done
}

# The two proxies take turns test by test, so that each pair of figures is taken within seconds
# of each other on a machine whose speed drifts; which one goes first changes every round.
LOADS=()
for round in $(seq 1 "$ROUNDS"); do
  LOADS+=("round $round: $(uptime | sed 's/.*load average/load average/')")
  echo "round $round, ${LOADS[-1]#*: }" >&2
  if ((round % 2)); then order=(ours nghttpx); else order=(nghttpx ours); fi
  RELAY=dev PREFIX="" RTT_MS=0 LATENCY_N="$LATENCY_COUNT"
  if ((${#TURNS[@]})); then load direct "$round" "$(IFS=,; echo "${TURNS[*]}")" >&2; fi
  for RELAY in "${RELAY_LIST[@]}"; do
    PREFIX="${RELAY_PREFIX[$RELAY]}" RTT_MS=0 LATENCY_N="$LATENCY_COUNT"
    # Memory is read on a fresh process, throughput on another.
    if [[ ",$TESTS," == *,idle,* ]]; then
      for name in "${order[@]}"; do
        start_proxy "$name" "${RELAY_AT[$RELAY]}"
        load "$name" "$round" idle >&2
        stop_proxy "$name"
      done
    fi
    if ((${#TURNS[@]})); then turns "$round" "${RELAY_AT[$RELAY]}" "$(IFS=,; echo "${TURNS[*]}")"; fi
    for d in "${DELAY_LIST[@]}"; do
      PREFIX="${RELAY_PREFIX[$RELAY]}rtt${d}_" RTT_MS=$d LATENCY_N="$DELAY_LATENCY_COUNT"
      if [[ ",$DELAY_TESTS," == *,latency,* ]]; then turns "$round" "${DELAY_AT[$RELAY.$d.plain]}" latency; fi
      if [[ ",$DELAY_TESTS," == *,burst,* ]]; then burst "$round" "$RELAY" "$d"; fi
    done
  done
done

# Table of medians: figure, ours, nghttpx, ours/nghttpx (of the medians), paired (the median of
# the rounds' own ratios), direct TCP.
echo
echo "relay-bench $(date -u +%Y-%m-%dT%H:%MZ), $ROUNDS rounds, relays $RELAYS, bulk ${BULK_MIB} MiB, parallel ${PARALLEL_MIB} MiB total, $LATENCY_COUNT set-ups, idle $IDLE, $KEEPALIVE_COUNT keep-alive GETs${DELAYS:+, relay round trips $DELAYS ms ($DELAY_LATENCY_COUNT set-ups, burst of $BURST, later dials held $BURST_DIAL_MS ms)}"
printf '%s\n' "${LOADS[@]}"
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
    printf "| %-48s | %12s | %12s | %12s | %8s | %12s |\n", "figure", "ours", "nghttpx", "ours/nghttpx", "paired", "direct TCP"
    printf "|%s|%s|%s|%s|%s|%s|\n", "--------------------------------------------------", "--------------", "--------------", "--------------", "----------", "--------------"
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
      printf "| %-48s | %12s | %12s | %12s | %8s | %12s |\n", f " (" unit[f] ")", o, g, r, p, d
    }
  }' "$WORK"/ours.*.txt "$WORK"/nghttpx.*.txt $(compgen -G "$WORK/direct.*.txt" || true)
