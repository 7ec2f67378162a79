# Sourced by the scripts that run Windows programs: the Wine prefix for tests
# lives under build/, never in the home directory.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$ROOT/build/wine/test}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# Creates the prefix on first use and starts a persistent wineserver whose
# helper processes write to a file, so that programs later started under a
# pipe (CTest) do not keep that pipe open.
wine_prefix_up() {
    mkdir -p "$(dirname "$WINEPREFIX")"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "creating Wine prefix $WINEPREFIX (once per build tree)"
        wineboot -i >"$WINEPREFIX.boot.log" 2>&1 || true
        wineserver -w
    fi
    wineserver -p >/dev/null 2>&1 </dev/null
    wine cmd /c exit >"$WINEPREFIX.start.log" 2>&1 </dev/null
}

wine_prefix_down() {
    wineserver -k >/dev/null 2>&1 || true
}
