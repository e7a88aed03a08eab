#!/usr/bin/env bash
# qarv-video-encode answers --help and a wrong option without a display, as a terminal user expects.
set -u
prog="$1"
out="$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$prog" --help)"; rc=$?
[ $rc -eq 0 ] || { echo "--help exited $rc"; exit 1; }
grep -q "usage: qarv-video-encode" <<<"$out" || { echo "--help printed no usage: $out"; exit 1; }
err="$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$prog" --no-such-option 2>&1 >/dev/null)"; rc=$?
[ $rc -eq 2 ] || { echo "a wrong option exited $rc"; exit 1; }
grep -q "usage: qarv-video-encode" <<<"$err" || { echo "a wrong option printed no usage: $err"; exit 1; }
echo "help and usage errors answered"
