#!/usr/bin/env bash
# Runs the whole test suite: unit tests and end-to-end tests under Wine,
# side by side on the machine's cores, then names the ten slowest entries
# and the whole time.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
BUILD_DIR="${1:-build/cmake}"
JOBS="${DREVANIX_TEST_JOBS:-$(nproc)}"
started=$(date +%s)
wine_prefix_up
trap wine_prefix_down EXIT
# The template every end-to-end clone is copied from, made before the
# tests start so that none waits for it while the others run.
python3 -c "import sys; sys.path.insert(0, '$ROOT/tests/e2e'); import winelib; winelib.template_of_shared_prefix()" \
    >"$ROOT/build/wine/template.log" 2>&1 || { cat "$ROOT/build/wine/template.log"; exit 1; }
cd "$BUILD_DIR" || exit 1
output="$(mktemp)"
ctest --output-on-failure --timeout 1500 -j "$JOBS" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
echo
echo "The ten slowest entries:"
sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/p' "$output" \
    | sort -rn | head -10 | awk '{ printf "  %8.1f s  %s\n", $1, $2 }'
echo "make test took $(( $(date +%s) - started )) s in all ($JOBS entries at a time)"
rm -f "$output"
exit "$status"
