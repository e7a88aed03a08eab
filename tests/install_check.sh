#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop finds there: both programs,
# a valid desktop entry that names an installed program and icon.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/qarv-convert bin/qarv-video-encode; do
  [ -x "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
entry="$prefix/share/applications/qarv-video-encode.desktop"
desktop-file-validate "$entry"
exec_name="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")"
icon_name="$(sed -n 's/^Icon=//p' "$entry")"
[ -x "$prefix/bin/$exec_name" ] || { echo "Exec=$exec_name is not installed"; exit 1; }
[ -s "$prefix/share/icons/hicolor/scalable/apps/$icon_name.svg" ] || { echo "icon $icon_name is not installed"; exit 1; }
echo "installed and valid"
