#!/usr/bin/env bash
# The whole test suite: a normal build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
qarv_install_packages

status=0
echo "== normal build"
qarv_build "$QARV_ROOT/build"
(cd "$QARV_ROOT/build" && ctest --output-on-failure -j "$QARV_JOBS") || status=1

echo "== sanitizer build"
qarv_build "$QARV_ROOT/build-asan" -DQARV_SANITIZE=ON
(cd "$QARV_ROOT/build-asan" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$QARV_JOBS") || status=1

exit $status
