#!/usr/bin/env bash
# Runs the whole test suite: unit tests and end-to-end tests under Wine.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
BUILD_DIR="${1:-build/cmake}"
wine_prefix_up
trap wine_prefix_down EXIT
cd "$BUILD_DIR" && ctest --output-on-failure --timeout 1500
