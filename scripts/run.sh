#!/usr/bin/env bash
# The main job on its built-in default: a sample clip converted onto a demonstration player
# folder, which is then listed. With a display (X11 or Wayland) the window opens on that folder
# afterwards, with the converted sample in its list: drop any video on it to convert it too.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
qarv_install_packages
qarv_build "$QARV_ROOT/build" -- qarv-convert qarv-video-encode qarv-make-sample

demo="$QARV_ROOT/build/demo"
rm -rf "$demo"
mkdir -p "$demo/player/Video"
"$QARV_ROOT/build/tests/fixtures/qarv-make-sample" "$demo/sample.mkv"
echo "== converting $demo/sample.mkv onto the player folder $demo/player"
"$QARV_ROOT/build/cli/qarv-convert" --device "$demo/player" "$demo/sample.mkv"
echo "== the player's videos"
"$QARV_ROOT/build/cli/qarv-convert" --device "$demo/player" --list

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "== opening the window on $demo/player (drop a video on its list; close it with 关闭)"
  "$QARV_ROOT/build/ui/qarv-video-encode" --device "$demo/player"
fi
