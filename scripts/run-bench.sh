#!/usr/bin/env bash
# Runs every benchmark program under Wine and prints its report.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
BUILD_DIR="${1:-build/cmake}"
wine_prefix_up
trap wine_prefix_down EXIT
shopt -s nullglob
found=0
for b in "$BUILD_DIR"/bench/*.exe; do
    found=1
    echo "== $(basename "$b")"
    wine "$b" </dev/null 2>&1 | tr -d '\r'
done
[ $found = 1 ] || echo "no benchmarks built"
for s in "$ROOT"/bench/*.py; do
    echo "== $(basename "$s")"
    DREVANIX_ROOT="$ROOT" DREVANIX_BUILD="$BUILD_DIR" python3 "$s"
done
