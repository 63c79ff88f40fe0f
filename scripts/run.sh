#!/usr/bin/env bash
# Runs the proxy, installing packages and building first when needed.
#
#   scripts/run.sh [relay-proxy options...]
#
# With options, they go to build/relay-proxy unchanged. With none, a demo: the development
# relay starts on loopback with a fresh self-signed certificate, and the proxy runs against it
# with that certificate pinned and a generated token.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"

# Only what building and running need; scripts/test.sh installs the test tier.
"$ROOT/scripts/install-deps.sh"
if [[ ! -f "$BUILD/build.ninja" ]]; then
  echo "== configuring $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRELAY_BUILD_TESTS=OFF >/dev/null
fi
# The first build takes a minute or two; ninja shows its progress as [done/total].
echo "== building relay-proxy and dev-relay in $BUILD"
cmake --build "$BUILD" -j"$(nproc)" --target relay-proxy dev-relay

if (($# > 0)); then
  exec "$BUILD/relay-proxy" "$@"
fi

DEMO="$(mktemp -d /tmp/relay-proxy-demo.XXXXXX)"
RELAY_PID=""
cleanup() {
  [[ -n "$RELAY_PID" ]] && kill "$RELAY_PID" 2>/dev/null || true
  rm -rf "$DEMO"
}
trap cleanup EXIT INT TERM

# shellcheck source=scripts/dev-relay.sh
source "$ROOT/scripts/dev-relay.sh"
start_dev_relay "$BUILD" "$DEMO"

LISTEN_PORT="${LISTEN_PORT:-32190}"
STATUS_PORT="${STATUS_PORT:-32323}"
cat <<MSG
Development relay on 127.0.0.1:$RELAY_PORT (certificate pinned, token generated).
relay-proxy listens on localhost:$LISTEN_PORT, status on localhost:$STATUS_PORT. Try, in another terminal:

  curl -x http://127.0.0.1:$LISTEN_PORT http://127.0.0.1:$STATUS_PORT/
  curl -p -x http://127.0.0.1:$LISTEN_PORT http://127.0.0.1:$STATUS_PORT/

(the first forwards a GET through the relay, the second opens a CONNECT tunnel; both reach the
proxy's own status endpoint through the relay). Press Ctrl-C to stop.

MSG
"$BUILD/relay-proxy" -listenPort "$LISTEN_PORT" -listenStatusPort "$STATUS_PORT" \
  -ombrixRelay 127.0.0.1 -ombrixRelayPort "$RELAY_PORT" -certDataFile "$DEMO/relay.pem" \
  -token "$TOKEN" -verbose
