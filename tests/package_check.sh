#!/usr/bin/env bash
# Makes the Debian package from the build and checks it as a fresh machine would see it: apt can
# resolve every dependency it names (FFmpeg libraries, Qt, the CJK font), its files unpack into a
# scratch root where qarv-convert runs and its bash completion loads, and lintian finds no errors.
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb="$(ls "$work"/qarv_*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libavcodec libavformat libavutil libswscale libswresample libavfilter libavdevice libqt6gui6 libmount1 fonts-noto-cjk; do
  grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib: $depends"; exit 1; }
done
recommends="$(dpkg-deb -f "$deb" Recommends)"
for pkg in udisks2 qt6-wayland qt6-translations-l10n; do
  grep -q "$pkg" <<<"$recommends" || { echo "Recommends lacks $pkg: $recommends"; exit 1; }
done
# Every dependency is one this Debian release has (a simulation: nothing is installed).
apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }
root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/qarv-convert usr/bin/qarv-video-encode usr/share/applications/qarv-video-encode.desktop \
         usr/share/metainfo/io.github.qarv.video_encode.metainfo.xml usr/share/man/man1/qarv-convert.1.gz \
         usr/share/bash-completion/completions/qarv-convert; do
  [ -e "$root/$f" ] || { echo "the package lacks /$f"; exit 1; }
done
# The completion loads in a plain bash and completes the command by its name.
bash --norc --noprofile -c 'source "$1" && complete -p qarv-convert' bash \
  "$root/usr/share/bash-completion/completions/qarv-convert" | grep -q -- "-F _qarv_convert qarv-convert" ||
  { echo "the bash completion does not load"; exit 1; }
"$root/usr/bin/qarv-convert" --version | grep -q "^qarv-convert " || { echo "qarv-convert --version failed"; exit 1; }
if command -v lintian >/dev/null; then
  report="$(lintian --no-tag-display-limit "$deb" 2>/dev/null || true)"
  if grep -q "^E:" <<<"$report"; then
    echo "$report"
    exit 1
  fi
fi
echo "package installs and runs"
