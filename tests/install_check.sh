#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop finds there: both programs,
# a valid desktop entry that names an installed program and icon, valid AppStream metadata that
# launches that entry, and a manual page for each program.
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
meta="$prefix/share/metainfo/io.github.qarv.video_encode.metainfo.xml"
appstreamcli validate --no-net --pedantic "$meta" >/dev/null || appstreamcli validate --no-net --pedantic "$meta"
grep -q "<launchable type=\"desktop-id\">$(basename "$entry")</launchable>" "$meta" ||
  { echo "the metadata launches another desktop entry"; exit 1; }
for page in qarv-convert qarv-video-encode; do
  man="$prefix/share/man/man1/$page.1.gz"
  [ -s "$man" ] || { echo "no manual page for $page"; exit 1; }
  # The page renders without warnings.
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || { echo "$page.1: $warnings"; exit 1; }
done
echo "installed and valid"
