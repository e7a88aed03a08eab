#!/usr/bin/env bash
# The main job on its built-in default.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
qarv_install_packages
qarv_build "$QARV_ROOT/build" -- qarv-convert
exec "$QARV_ROOT/build/cli/qarv-convert" --version
