#!/usr/bin/env bash
# Screenshots of the window on a real X server (Xvfb): each screen, each hint and the buttons in
# each state, in Chinese and English at scale 1 and 2, into build/screenshots/LANG-xSCALE/
# (without a compositor: the rounded outline is a window mask) and .../composited/ (with one:
# painted on a see-through window).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
QARV_PACKAGES+=(xvfb xauth xcompmgr)
qarv_install_packages
qarv_build "$QARV_ROOT/build" -- qarv-ui-screenshots

out="$QARV_ROOT/build/screenshots"
rm -rf "$out"
mkdir -p "$out"
player="$QARV_ROOT/build/screenshots-player"
umount "$player" 2>/dev/null || true
rm -rf "$player"  # the same list on every run
mkdir -p "$player" "$QARV_ROOT/build/screenshots-source"
# A mount point of its own, so that the done screen offers to eject it (root only).
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=256m qarvshots "$player" 2>/dev/null; then
  mounted=1
fi
mkdir -p "$player/Video"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1500x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb ${comp:-} 2>/dev/null || true; if [ -n "${mounted:-}" ]; then umount "$player" || true; fi' EXIT
export DISPLAY=$display QT_QPA_PLATFORM=xcb
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

# Both languages, at scale 1 and 2; first without a compositor, then with one.
shots() {
  for lang in zh en; do
    for scale in 1 2; do
      QT_SCALE_FACTOR=$scale "$QARV_ROOT/build/tests/ui/qarv-ui-screenshots" --language "$lang" \
        "$out/$lang-x$scale$1" "$player" "$QARV_ROOT/build/screenshots-source/holiday.mkv"
    done
  done
}
shots ""
xcompmgr >/dev/null 2>&1 &
comp=$!
sleep 0.5
shots "/composited"

# A 1280x1024 screen at scale 2 leaves 512 of the window's 681 points: the window takes that
# height and scrolls its screens (without a compositor).
small=:$((200 + RANDOM % 100))
Xvfb "$small" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_small=$!
trap 'kill $xvfb $xvfb_small ${comp:-} 2>/dev/null || true; if [ -n "${mounted:-}" ]; then umount "$player" || true; fi' EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${small#:}" ] && break; sleep 0.1; done
kill "$comp" 2>/dev/null || true
for lang in zh en; do
  DISPLAY=$small QT_SCALE_FACTOR=2 "$QARV_ROOT/build/tests/ui/qarv-ui-screenshots" --language "$lang" \
    "$out/$lang-x2-1280x1024" "$player" "$QARV_ROOT/build/screenshots-source/holiday.mkv"
done
