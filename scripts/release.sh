#!/usr/bin/env bash
# Makes the release of the checked-out commit (make release):
#
#   dist/DrevanixCleaner-<version>/
#     DrevanixCleaner.exe           the program (signed when a key is given)
#     unsigned/DrevanixCleaner.exe  the program as built (only when signed)
#     DrevanixCleaner.cdx.json      its bill of materials (CycloneDX 1.5)
#     licenses/<component>.copyright  the copyright and licence texts of
#                                   everything linked or compiled into it
#     README.md                     the README's part for administrators
#     SHA256SUMS                    the SHA-256 of every file above
#
# The commit is exported (git archive) into two new folders, at different
# paths, and built in each from scratch, one after the other (the second
# with another time zone, locale and umask); everything the release holds is
# made in both, and the release is refused when the two differ in a single
# byte: the same commit gives the same program and the same SHA256SUMS.
#
# Signing (optional): DREVANIX_SIGN_CERT (the certificate, PEM or DER, with
# the chain up to the root when there is one), DREVANIX_SIGN_KEY (its
# private key, PEM or DER), DREVANIX_SIGN_KEY_PASSWORD_FILE (a file holding
# the key's password, when it has one) and DREVANIX_SIGN_TIMESTAMP_URL (an
# RFC 3161 time-stamp server, optional): the program gets an Authenticode
# signature (SHA-256) made by osslsigncode. Without a certificate and key
# the release is unsigned, and says so.
#
#   scripts/release.sh              the whole release
#   scripts/release.sh --sign DIR   signs the program of an assembled release
#                                   folder DIR (or says it stays unsigned)
#                                   and writes its SHA256SUMS again
#
# DREVANIX_DIST names the folder that receives DrevanixCleaner-<version>
# (default dist); DREVANIX_RELEASE_WORK a folder for the two builds, kept
# afterwards (default: a temporary folder, removed); JOBS the compile jobs.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() { echo "release: $*" >&2; exit 1; }

# SHA256SUMS of a release folder: every file in it but SHA256SUMS itself,
# in byte order of their paths, in the format `sha256sum -c` reads.
write_sums() {
    local dir="$1" sums
    # Read whole before the file is written, so that it never lists itself.
    sums="$(cd "$dir" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort \
        | xargs -r -d '\n' sha256sum)"
    printf '%s\n' "$sums" > "$dir/SHA256SUMS"
}

# Signs DIR/DrevanixCleaner.exe when a certificate and key are given: the
# program as built moves to DIR/unsigned/, the signed one takes its place,
# and the signature is checked at once. Writes DIR/SHA256SUMS either way.
sign_release() {
    local dir="$1" cert="${DREVANIX_SIGN_CERT:-}" key="${DREVANIX_SIGN_KEY:-}"
    [ -f "$dir/DrevanixCleaner.exe" ] || die "no DrevanixCleaner.exe in $dir"
    if [ -z "$cert" ] && [ -z "$key" ]; then
        echo "release: the program is NOT signed (set DREVANIX_SIGN_CERT and DREVANIX_SIGN_KEY to sign it)"
        write_sums "$dir"
        return
    fi
    [ -n "$cert" ] && [ -n "$key" ] || die "signing needs both DREVANIX_SIGN_CERT and DREVANIX_SIGN_KEY"
    [ -f "$cert" ] || die "DREVANIX_SIGN_CERT: no file $cert"
    [ -f "$key" ] || die "DREVANIX_SIGN_KEY: no file $key"
    command -v osslsigncode >/dev/null || die "osslsigncode is not installed (scripts/bootstrap.sh installs it)"
    [ ! -e "$dir/unsigned" ] || die "$dir is signed already (it has unsigned/)"
    local args=(sign -h sha256 -certs "$cert" -key "$key" -n "Drevanix Cleaner")
    if [ -n "${DREVANIX_SIGN_KEY_PASSWORD_FILE:-}" ]; then
        args+=(-readpass "$DREVANIX_SIGN_KEY_PASSWORD_FILE")
    fi
    if [ -n "${DREVANIX_SIGN_TIMESTAMP_URL:-}" ]; then
        args+=(-ts "$DREVANIX_SIGN_TIMESTAMP_URL")
    fi
    mkdir "$dir/unsigned"
    mv "$dir/DrevanixCleaner.exe" "$dir/unsigned/DrevanixCleaner.exe"
    if ! osslsigncode "${args[@]}" -in "$dir/unsigned/DrevanixCleaner.exe" -out "$dir/DrevanixCleaner.exe" \
            >"$dir/sign.log" 2>&1; then
        cat "$dir/sign.log" >&2
        rm -f "$dir/sign.log" "$dir/DrevanixCleaner.exe"
        mv "$dir/unsigned/DrevanixCleaner.exe" "$dir/DrevanixCleaner.exe"
        rmdir "$dir/unsigned"
        die "signing failed; the release stays unsigned"
    fi
    rm -f "$dir/sign.log"
    echo "release: the program is signed (Authenticode, SHA-256$([ -n "${DREVANIX_SIGN_TIMESTAMP_URL:-}" ] \
        && echo ", time-stamped by $DREVANIX_SIGN_TIMESTAMP_URL"))"
    write_sums "$dir"
}

if [ "${1:-}" = "--sign" ]; then
    [ $# -eq 2 ] || die "usage: $0 --sign <release folder>"
    sign_release "$2"
    exit 0
fi
[ $# -eq 0 ] || die "usage: $0 [--sign <release folder>]"

git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1 || die "$ROOT is no git checkout: a release is made of a commit"
COMMIT="$(git -C "$ROOT" rev-parse HEAD)"
COMMIT_TIME="$(git -C "$ROOT" log -1 --format=%ct HEAD)"
VERSION="$(sed -nE 's/^project\(DrevanixCleaner VERSION ([0-9.]+) .*/\1/p' "$ROOT/CMakeLists.txt")"
[ -n "$VERSION" ] || die "no version in CMakeLists.txt"
if [ -n "$(git -C "$ROOT" status --porcelain --untracked-files=no)" ]; then
    echo "release: the working tree has changes that are not committed; the release is made of commit $COMMIT without them"
fi
DEPS="$ROOT/build/deps"
[ -f "$DEPS/sources/sources.tsv" ] || die "build/deps is not ready (run scripts/bootstrap.sh)"
NAME="DrevanixCleaner-$VERSION"
DIST="$(mkdir -p "${DREVANIX_DIST:-$ROOT/dist}" && cd "${DREVANIX_DIST:-$ROOT/dist}" && pwd)"

if [ -n "${DREVANIX_RELEASE_WORK:-}" ]; then
    mkdir -p "$DREVANIX_RELEASE_WORK"
    WORK="$(cd "$DREVANIX_RELEASE_WORK" && pwd)"
else
    WORK="$(mktemp -d "${TMPDIR:-/tmp}/drevanix-release.XXXXXX")"
    trap 'rm -rf "$WORK"' EXIT
fi

# One build of the exported commit in $1, its release folder in $1/release.
build_in() {
    local dir="$1" tree
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git -C "$ROOT" archive --format=tar "$COMMIT" | tar -x -C "$dir/src"
    tree="$dir/build"
    cmake -S "$dir/src" -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$dir/src/cmake/i686-mingw32.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DDREVANIX_SEAMS=OFF -DDEPS_DIR="$DEPS" -DPROGRAM_OUTPUT_DIR="$dir/out" \
        -DDREVANIX_COMMIT="$COMMIT" -DDREVANIX_COMMIT_TIME="$COMMIT_TIME" >"$dir/configure.log" 2>&1 \
        || { cat "$dir/configure.log" >&2; die "configuring in $dir failed"; }
    cmake --build "$tree" --target DrevanixCleaner -j"${JOBS:-2}" >"$dir/build.log" 2>&1 \
        || { tail -n 40 "$dir/build.log" >&2; die "building in $dir failed"; }
    local out="$dir/release/$NAME"
    mkdir -p "$out"
    cp "$dir/out/DrevanixCleaner.exe" "$out/DrevanixCleaner.exe"
    python3 "$dir/src/scripts/release_files.py" sbom --map "$tree/DrevanixCleaner.map" --build "$tree" \
        --deps "$DEPS" --root "$ROOT" --exe "$out/DrevanixCleaner.exe" --version "$VERSION" --commit "$COMMIT" \
        --commit-time "$COMMIT_TIME" --out "$out/DrevanixCleaner.cdx.json" --licenses "$out/licenses"
    python3 "$dir/src/scripts/release_files.py" readme "$dir/src/README.md" "$out/README.md"
    write_sums "$out"
}

echo "release: building $NAME from commit $COMMIT, twice"
build_in "$WORK/first"
( export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8; umask 0077; build_in "$WORK/second-build-elsewhere" )

first="$WORK/first/release/$NAME"
second="$WORK/second-build-elsewhere/release/$NAME"
if ! cmp -s "$first/SHA256SUMS" "$second/SHA256SUMS" || ! diff -r "$first" "$second" >/dev/null; then
    echo "release: the two builds differ:" >&2
    diff "$first/SHA256SUMS" "$second/SHA256SUMS" >&2 || true
    die "not reproducible; nothing was written to $DIST"
fi
echo "release: both builds are identical: $(sed -n 's/  DrevanixCleaner.exe$//p' "$first/SHA256SUMS")  DrevanixCleaner.exe"

rm -rf "${DIST:?}/$NAME"
cp -r "$first" "$DIST/$NAME"
sign_release "$DIST/$NAME"
echo "release: $DIST/$NAME"
