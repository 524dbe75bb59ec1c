#!/usr/bin/env bash
# Configures and builds the plug-in against real renderer SDK and Maya devkit
# headers, warnings as errors: ARNOLD_LOCATION and MAYA_LOCATION from the
# environment (for example as laid out by setup-platform-headers).
# usage: check-sdk.sh SOURCE_DIR BUILD_DIR
# Exit status 77 (a skipped test for CTest) when either location is unset.
set -euo pipefail
source_dir=$1 build_dir=$2
if [ -z "${ARNOLD_LOCATION:-}" ] || [ -z "${MAYA_LOCATION:-}" ]; then
  echo "skipped: set ARNOLD_LOCATION and MAYA_LOCATION to build against the real headers"
  exit 77
fi
cmake -S "$source_dir" -B "$build_dir" -DARNOLD_LOCATION="$ARNOLD_LOCATION" \
      -DMAYA_LOCATION="$MAYA_LOCATION" -DCONTROLNET_WERROR=ON
cmake --build "$build_dir" -j "$(nproc)" --target controlNet
echo "built against the SDK in $ARNOLD_LOCATION and the devkit in $MAYA_LOCATION: $build_dir/controlNet.so"
