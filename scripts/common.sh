# Shared by the README's commands: install what a fresh Debian 12 machine lacks, then configure
# and build incrementally. Source it; it defines functions only.

QARV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QARV_JOBS="$(nproc 2>/dev/null || echo 2)"

QARV_PACKAGES=(
  g++ cmake make pkg-config
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libavfilter-dev libavdevice-dev
  qt6-base-dev qt6-svg-dev qt6-tools-dev qt6-l10n-tools qt6-translations-l10n libxcb1-dev fonts-noto-cjk xvfb xauth desktop-file-utils appstream man-db
  dpkg-dev lintian
  libmount-dev libblkid-dev
  libsystemd-dev dbus python3-dbusmock
  libfuse3-dev fuse3
  user-mode-linux kmod dosfstools mtools
  libgtest-dev clang libclang-rt-14-dev llvm ccache
  ffmpeg
  locales
)

qarv_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

qarv_install_packages() {
  local missing=()
  for p in "${QARV_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  qarv_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  qarv_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# ccache keeps what each compile made, for the four build trees (normal, ASan, TSan, fuzz) and for
# every clone of the repository (paths are taken relative to the clone's root): a new clone or a
# clean build compiles only what changed.
export CCACHE_BASEDIR="$QARV_ROOT"
export CCACHE_NOHASHDIR=1
QARV_LAUNCHER=()
if command -v ccache >/dev/null; then
  ccache --max-size=8G >/dev/null 2>&1 || true
  QARV_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# qarv_build DIR [cmake options...] [-- targets...]
qarv_build() {
  local dir="$1"; shift
  local opts=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift && targets=("$@")
  cmake -S "$QARV_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${QARV_LAUNCHER[@]}" "${opts[@]}" >/dev/null
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" -j "$QARV_JOBS" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$QARV_JOBS"
  fi
}
