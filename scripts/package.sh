#!/usr/bin/env bash
# Builds the Debian package of relay-proxy: relay-proxy_<version>_<arch>.deb in OUT_DIR (by
# default build/), and prints its path as the last line.
#
# Usage: scripts/package.sh [OUT_DIR]
#
# The program is built first (Release, in build/) unless RELAY_PROXY_BIN names a binary to
# package instead. The package holds /usr/bin/relay-proxy, the man page, the systemd service
# and socket units, the default configuration file /etc/default/relay-proxy (a conffile),
# /etc/relay-proxy/ for the secrets, /etc/ssl/relay-proxy/ for a certificate to pin, the
# copyright file and an example drop-in for proxy authentication. Its dependencies are
# computed from the binary with dpkg-shlibdeps.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VERSION="0.1.0"
OUT_DIR="${1:-$ROOT/build}"

if [[ -z "${RELAY_PROXY_BIN:-}" ]]; then
  "$ROOT/scripts/install-deps.sh"
  if [[ ! -f "$ROOT/build/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DRELAY_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$ROOT/build" -j"${JOBS:-$(nproc)}" --target relay-proxy
  RELAY_PROXY_BIN="$ROOT/build/relay-proxy"
fi
[[ -x "$RELAY_PROXY_BIN" ]] || { echo "package.sh: no program at $RELAY_PROXY_BIN" >&2; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/relay-proxy-package.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
# dpkg-shlibdeps expects the source package layout: debian/control, and the package's tree in
# debian/<package>/.
STAGE="$WORK/debian/relay-proxy"
P="$ROOT/packaging"

install -d -m 0755 "$STAGE/DEBIAN" "$STAGE/usr/bin" "$STAGE/usr/share/man/man1" \
  "$STAGE/lib/systemd/system" "$STAGE/etc/default" "$STAGE/usr/share/doc/relay-proxy/examples"
install -d -m 0700 "$STAGE/etc/relay-proxy"
install -d -m 0755 "$STAGE/etc/ssl/relay-proxy"
install -m 0755 "$RELAY_PROXY_BIN" "$STAGE/usr/bin/relay-proxy"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$STAGE/usr/bin/relay-proxy"
gzip -9n <"$ROOT/doc/relay-proxy.1" >"$STAGE/usr/share/man/man1/relay-proxy.1.gz"
chmod 0644 "$STAGE/usr/share/man/man1/relay-proxy.1.gz"
install -m 0644 "$P/relay-proxy.service" "$STAGE/lib/systemd/system/relay-proxy.service"
install -m 0644 "$P/relay-proxy.socket" "$STAGE/lib/systemd/system/relay-proxy.socket"
install -m 0644 "$P/relay-proxy.default" "$STAGE/etc/default/relay-proxy"
install -m 0644 "$P/copyright" "$STAGE/usr/share/doc/relay-proxy/copyright"
install -m 0644 "$P/auth.conf" "$STAGE/usr/share/doc/relay-proxy/examples/auth.conf"
install -m 0755 "$P/postinst" "$P/prerm" "$P/postrm" "$STAGE/DEBIAN/"
echo "/etc/default/relay-proxy" >"$STAGE/DEBIAN/conffiles"
chmod 0644 "$STAGE/DEBIAN/conffiles"

printf 'Source: relay-proxy\n\nPackage: relay-proxy\nArchitecture: any\n' >"$WORK/debian/control"
DEPENDS="$(cd "$WORK" && dpkg-shlibdeps -O -e"debian/relay-proxy/usr/bin/relay-proxy")"
DEPENDS="${DEPENDS#shlibs:Depends=}"
ARCH="$(dpkg --print-architecture)"
SIZE="$(du -sk --exclude=DEBIAN "$STAGE" | cut -f1)"
sed -e "s|@VERSION@|$VERSION|" -e "s|@ARCH@|$ARCH|" -e "s|@INSTALLED_SIZE@|$SIZE|" \
  -e "s|@DEPENDS@|$DEPENDS|" "$P/control.in" >"$STAGE/DEBIAN/control"
chmod 0644 "$STAGE/DEBIAN/control"

mkdir -p "$OUT_DIR"
DEB="$(cd "$OUT_DIR" && pwd)/relay-proxy_${VERSION}_${ARCH}.deb"
dpkg-deb --root-owner-group -Zxz --build "$STAGE" "$DEB" >/dev/null
echo "$DEB"
