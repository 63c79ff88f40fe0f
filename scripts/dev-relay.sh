# Shell functions for scripts that run the development relay on loopback. Source this file.

# Waits for "... listening on HOST:PORT" in the log file $1 and prints PORT; fails (showing the
# log) when the line does not come.
listen_port() {
  local port=""
  for _ in $(seq 1 100); do
    port="$(sed -n 's/.* listening on .*:\([0-9]*\)$/\1/p' "$1")"
    [[ -n "$port" ]] && break
    sleep 0.05
  done
  [[ -n "$port" ]] || { echo "no listening line in $1:" >&2; cat "$1" >&2; return 1; }
  echo "$port"
}

# start_dev_relay BUILD DIR [OPTION...]: makes a fresh self-signed certificate for localhost and
# 127.0.0.1 (DIR/relay.pem, DIR/relay.key) and a random token, starts BUILD/dev-relay on a free
# port with them and any further OPTIONs (log in DIR/relay.log), and sets RELAY_PID, RELAY_PORT
# and TOKEN.
start_dev_relay() {
  local build="$1" dir="$2"
  shift 2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$dir/relay.key" -out "$dir/relay.pem" 2>/dev/null
  TOKEN="$(openssl rand -hex 16)"
  "$build/dev-relay" --cert "$dir/relay.pem" --key "$dir/relay.key" --host 127.0.0.1 --port 0 \
    --token "$TOKEN" "$@" >"$dir/relay.log" 2>&1 &
  RELAY_PID=$!
  RELAY_PORT="$(listen_port "$dir/relay.log")"
}
