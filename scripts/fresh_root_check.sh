#!/usr/bin/env bash
# Installs the Debian package into a fresh Debian 12 root and uses it there: debootstrap makes a
# minimal bookworm root, apt installs the package with everything it names, and qarv-convert
# prints its version and converts a clip onto a player folder inside the root. Needs root and a
# Debian mirror (not part of the test command: it downloads some 400 MB).
#
#   scripts/fresh_root_check.sh [PACKAGE.deb]    (default: made with cpack from build/)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
[ "$(id -u)" = 0 ] || { echo "needs root (debootstrap, chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || apt-get install -y -q debootstrap >/dev/null

work="$(mktemp -d /tmp/qarv-fresh-root.XXXXXX)"
root="$work/root"
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

deb="${1:-}"
if [ -z "$deb" ]; then
  (cd "$QARV_ROOT/build" && cpack -G DEB -B "$work/pkg" >/dev/null)
  deb="$(ls "$work"/pkg/qarv_*.deb)"
fi

echo "== debootstrap bookworm (minbase)"
debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$work/debootstrap.log"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/"

echo "== apt install ./$(basename "$deb")"
chroot "$root" apt-get update -q >/dev/null
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$(basename "$deb")" >"$work/apt.log"
chroot "$root" dpkg -s qarv | grep -E '^(Status|Depends):'

echo "== run"
chroot "$root" qarv-convert --version
"$QARV_ROOT/build/tests/fixtures/qarv-make-sample" "$root/tmp/sample.mkv" >/dev/null
mkdir -p "$root/tmp/player/Video"
chroot "$root" qarv-convert --device /tmp/player /tmp/sample.mkv 2>/dev/null
chroot "$root" qarv-convert --device /tmp/player --list
for f in applications/qarv-video-encode.desktop metainfo/io.github.qarv.video_encode.metainfo.xml \
         icons/hicolor/scalable/apps/qarv-video-encode.svg man/man1/qarv-convert.1.gz man/man1/qarv-video-encode.1.gz; do
  [ -f "$root/usr/share/$f" ] || { echo "missing /usr/share/$f" >&2; exit 1; }
done
echo "fresh Debian 12 root: the package installs and runs"
