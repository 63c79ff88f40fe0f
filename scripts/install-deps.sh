#!/usr/bin/env bash
# Installs the Debian packages relay-proxy needs.
#
#   scripts/install-deps.sh        what building and running the proxy and the development relay
#                                  need (scripts/run.sh)
#   scripts/install-deps.sh test   that and the test tier: GoogleTest, clang for the sanitizer
#                                  and fuzz builds, the independent relay, the real clients and
#                                  the tools the tests drive (scripts/test.sh, scripts/build.sh)
#
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libboost1.81-dev
  libnghttp2-dev libssl-dev openssl ca-certificates
)
TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev
  curl
  clang libclang-rt-14-dev
  nghttp2-proxy socat tinyproxy netcat-openbsd
  # scripts/package.sh and its test: dpkg-shlibdeps, man --warnings, systemd-analyze verify,
  # and systemd-socket-activate for the socket activation tests
  dpkg-dev man-db systemd
  # The client tier (tests/clients): real clients, their origins and what it reads of the proxy.
  python3 python3-websockets chromium git apt-utils iproute2 gzip
  nftables
  # The metrics tests: promtool checks the page, a Prometheus server scrapes it.
  prometheus
)

case "${1:-}" in
  "") ;;
  test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: $0 [test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  echo "== installing ${#missing[@]} packages: ${missing[*]}"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
