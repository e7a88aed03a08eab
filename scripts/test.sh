#!/usr/bin/env bash
# The whole test suite: a normal build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the threading tests under ThreadSanitizer, then a short run of
# every fuzz target (clang, libFuzzer).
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
  LSAN_OPTIONS="suppressions=$QARV_ROOT/tests/lsan.supp:print_suppressions=0" \
  ctest --output-on-failure -j "$QARV_JOBS") || status=1

echo "== thread sanitizer build (threading tests)"
qarv_build "$QARV_ROOT/build-tsan" -DQARV_SANITIZE_THREAD=ON -- encoder_tests avlib_tests conversion_tests app_tests
export TSAN_OPTIONS="halt_on_error=1:suppressions=$QARV_ROOT/tests/tsan.supp"
"$QARV_ROOT/build-tsan/tests/avlib/avlib_tests" --gtest_filter='MainThread.*:LoggerTest.*:Threads.*' || status=1
"$QARV_ROOT/build-tsan/tests/encoder/encoder_tests" --gtest_filter='RunControlTest.*' || status=1
"$QARV_ROOT/build-tsan/tests/engine/conversion_tests" --gtest_filter='RunControlTest.*:VideoPathTest.Threads*:ConversionJobTest.Threaded*:EncodeWorkerTest.*' || status=1
"$QARV_ROOT/build-tsan/tests/app/app_tests" --gtest_filter='VideoFolderTest.Lister*:DeviceWatcher.*:SessionTest.*' || status=1

echo "== fuzz targets (smoke runs)"
"$QARV_ROOT/scripts/fuzz.sh" --smoke || status=1

exit $status
