#!/usr/bin/env bash
# Plants a sample infection in a sandbox Wine prefix under build/ and runs the
# cleaner on it twice: detection only (/s), then cleaning with output
# redirected (every question answered yes).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="$ROOT/build/wine/demo"
source "$ROOT/scripts/wine-env.sh"
RUN_DIR="$ROOT/build/demo-run"

rm -rf "$WINEPREFIX" "$RUN_DIR"
mkdir -p "$RUN_DIR"
echo "== creating the sandbox prefix $WINEPREFIX"
wine_prefix_up
trap wine_prefix_down EXIT

PLANT="$ROOT/build/cmake/tools/demo_plant.exe"
if [ -f "$PLANT" ]; then
    echo "== planting the sample infection"
    wine "$PLANT" >"$RUN_DIR/plant.txt" 2>&1 </dev/null || true
    cat "$RUN_DIR/plant.txt"
fi

cd "$RUN_DIR"
echo
echo "== detection only: DrevanixCleaner.exe /s"
set +e
wine "$ROOT/build/DrevanixCleaner.exe" /s </dev/null >detect.txt 2>&1
code=$?
set -e
cat detect.txt
echo "-- exit code $code"

SLEEPER="$ROOT/build/cmake/tools/host_sleeper.exe"
if [ -f "$SLEEPER" ]; then
    # A stand-in for the script host that the threat runs in.
    cp "$SLEEPER" "$RUN_DIR/dllhost.exe"
    echo
    echo "== starting a host process (dllhost.exe) that cleaning stops"
    wine "$RUN_DIR/dllhost.exe" 600 </dev/null >"$RUN_DIR/host.txt" 2>&1 &
    # And one found by what it runs: mshta with the threat's inline script.
    cp "$SLEEPER" "$RUN_DIR/mshta.exe"
    echo "== starting mshta.exe with the threat's inline script, which cleaning stops by its command line"
    wine "$RUN_DIR/mshta.exe" 'javascript:close(new ActiveXObject("WScript.Shell").Run("powershell -w hidden -c x"))' 600 \
        </dev/null >"$RUN_DIR/mshta.txt" 2>&1 &
    sleep 3
fi

echo
echo "== cleaning, output redirected (every question answered yes)"
sleep 2
set +e
wine "$ROOT/build/DrevanixCleaner.exe" </dev/null >clean.txt 2>&1
code=$?
set -e
cat clean.txt
echo "-- exit code $code"

echo
echo "== detection again after cleaning: DrevanixCleaner.exe /s"
sleep 2
set +e
wine "$ROOT/build/DrevanixCleaner.exe" /s </dev/null >again.txt 2>&1
code=$?
set -e
tail -n 3 again.txt
echo "-- exit code $code (2: the threat is gone)"

JOURNAL="$(ls -t "$RUN_DIR"/*.undo 2>/dev/null | head -n 1 || true)"
if [ -n "$JOURNAL" ]; then
    echo
    echo "== undo: DrevanixCleaner.exe /u $(basename "$JOURNAL") puts back everything the cleaning changed"
    sleep 2
    set +e
    wine "$ROOT/build/DrevanixCleaner.exe" /u "$(basename "$JOURNAL")" </dev/null >undo.txt 2>&1
    code=$?
    set -e
    tail -n 3 undo.txt
    echo "-- exit code $code (0: every item is back in place)"
    echo
    echo "== detection after the undo: DrevanixCleaner.exe /s finds the sample again"
    sleep 2
    set +e
    wine "$ROOT/build/DrevanixCleaner.exe" /s </dev/null >after-undo.txt 2>&1
    code=$?
    set -e
    tail -n 3 after-undo.txt
    echo "-- exit code $code (10: found and, silently, kept)"
fi

echo
for f in "$RUN_DIR"/*.log; do
    echo "== log $f"
    python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print(d[2:].decode("utf-16-le"))' "$f" | tr -d '\r'
done
for f in "$RUN_DIR"/*.zip; do
    [ -f "$f" ] || continue
    echo "== quarantine archive $f (password: tarnwick)"
    unzip -l "$f" || true
done
echo
echo "The logs and archives are in $RUN_DIR"
