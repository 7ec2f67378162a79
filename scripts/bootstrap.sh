#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a Debian 12
# machine, then cross-compiles minizip and PCRE2 from Debian's source packages
# into build/deps. Idempotent: quiet when everything is already present.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="$ROOT/build/deps"
STAMP="$DEPS/.bootstrap-v2"

step() { CURRENT_STEP="$1"; }
fail() { echo "bootstrap: step failed: ${CURRENT_STEP:-unknown}" >&2; }
trap fail ERR

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# nlohmann-json3-dev: the report writer (header-only, copied into the build
# tree); python3-jsonschema: the tests validate reports against the schema;
# ansible and ansible-lint: the fleet collection job and its checks;
# chromium: the fleet summary page is rendered headless and measured, in
# the DejaVu fonts (fonts-dejavu-core) that every machine here then has;
# g++-mingw-w64-x86-64-win32: the 64-bit build of the tests' script-host
# fixture; osslsigncode: a release's Authenticode signature (make release)
# and its check.
PACKAGES=(g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 g++-mingw-w64-x86-64-win32 cmake make
          libz-mingw-w64-dev doctest-dev nlohmann-json3-dev tmux python3
          python3-jsonschema unzip dpkg-dev wine wine64 wine32:i386 file
          ansible ansible-lint chromium fonts-dejavu-core osslsigncode)

missing_packages() {
    local p
    for p in "${PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            echo "$p"
        fi
    done
}

# The Debian mirror this machine already uses (deb822 or one-line sources).
debian_mirror() {
    local uri
    uri="$( { cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } \
            | awk '/^URIs:/{print $2; exit}')"
    if [ -z "$uri" ]; then
        uri="$( { cat /etc/apt/sources.list 2>/dev/null || true; } \
                | awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if($i ~ /^https?:/){print $i; exit}}')"
    fi
    echo "${uri:-http://deb.debian.org/debian}"
}

codename() {
    ( . /etc/os-release 2>/dev/null; echo "${VERSION_CODENAME:-bookworm}" )
}

step "enable the i386 architecture"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    NEED_UPDATE=1
fi

step "enable Debian source entries"
SRC_LIST=/etc/apt/sources.list.d/drevanix-deb-src.sources
if [ ! -f "$SRC_LIST" ]; then
    # Source entries for the main suite only: the version of minizip and PCRE2
    # is pinned to what the main suite ships.
    uri="$(debian_mirror)"
    suite="$(codename)"
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$uri" "$suite" | $SUDO tee "$SRC_LIST" >/dev/null
    NEED_UPDATE=1
fi

MISSING="$(missing_packages)"
if [ -n "$MISSING" ] || [ -n "${NEED_UPDATE:-}" ]; then
    step "apt-get update"
    $SUDO apt-get update -qq >/dev/null
fi
if [ -n "$MISSING" ]; then
    step "install packages: $(echo $MISSING)"
    echo "bootstrap: installing $(echo $MISSING)"
    $SUDO apt-get install -y -qq --no-install-recommends $MISSING >/dev/null
fi

step "make 32-bit programs runnable"
# Wine runs a 32-bit Windows program in a 32-bit Linux loader. Kernels that
# cannot execute 32-bit code (some virtual machines) run that loader through
# QEMU's user-mode emulator instead; QEMU 7.2 of the main suite is far too slow
# at Wine's address-space reservations, so the backports version is used.
if ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
    if ! qemu-i386 --version 2>/dev/null | grep -qE 'version (9|[1-9][0-9])\.'; then
        BPO=/etc/apt/sources.list.d/drevanix-backports.sources
        if [ ! -f "$BPO" ]; then
            uri="$(debian_mirror)"
            suite="$(codename)-backports"
            printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
                "$uri" "$suite" | $SUDO tee "$BPO" >/dev/null
        fi
        echo "bootstrap: this kernel cannot run 32-bit code; installing QEMU user-mode emulation"
        $SUDO apt-get update -qq >/dev/null
        $SUDO apt-get install -y -qq --no-install-recommends -t "$(codename)-backports" \
            qemu-user-static >/dev/null
    fi
    if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
        $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    fi
    if [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ] && \
       ! grep -q '^interpreter /usr/bin/qemu-i386$' /proc/sys/fs/binfmt_misc/qemu-i386; then
        echo -1 | $SUDO tee /proc/sys/fs/binfmt_misc/qemu-i386 >/dev/null
    fi
    if [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
        printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
            | $SUDO tee /proc/sys/fs/binfmt_misc/register >/dev/null
    fi
    /lib/ld-linux.so.2 --version >/dev/null 2>&1 || { echo "bootstrap: 32-bit programs still cannot run" >&2; false; }
fi

if [ -f "$STAMP" ]; then exit 0; fi

mkdir -p "$DEPS/src"
cd "$DEPS/src"

main_suite_version() {
    # The version of a source package that the main suite offers.
    apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/{print $2; exit}'
}

step "fetch the zlib source package (minizip)"
if [ ! -d zlib-src ]; then
    ver="$(main_suite_version zlib)"
    [ -n "$ver" ] || { echo "bootstrap: no source version for zlib" >&2; false; }
    rm -rf zlib-* zlib_*
    apt-get source -qq "zlib=$ver" >/dev/null 2>&1
    mv "$(find . -maxdepth 1 -type d -name 'zlib-*' | head -n1)" zlib-src
fi

step "fetch the pcre2 source package"
if [ ! -d pcre2-src ]; then
    ver="$(main_suite_version pcre2)"
    [ -n "$ver" ] || { echo "bootstrap: no source version for pcre2" >&2; false; }
    rm -rf pcre2-* pcre2_*
    apt-get source -qq "pcre2=$ver" >/dev/null 2>&1
    mv "$(find . -maxdepth 1 -type d -name 'pcre2-*' | head -n1)" pcre2-src
fi

# Both are built reproducibly, as the program is (CMakeLists.txt): the
# folder they are built in is mapped to a fixed name wherever the compiler
# would write it, and their archives carry no time stamps or owners.
PREFIX_MAP="-ffile-prefix-map=$DEPS/src=deps"
rm -rf pcre2-build minizip-build

step "cross-compile PCRE2 (16-bit, JIT, static)"
cmake -S pcre2-src -B pcre2-build -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/i686-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$DEPS" -DCMAKE_C_FLAGS="$PREFIX_MAP" \
    -DCMAKE_C_ARCHIVE_CREATE="<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>" \
    -DCMAKE_C_ARCHIVE_FINISH="<CMAKE_RANLIB> -D <TARGET>" \
    -DBUILD_SHARED_LIBS=OFF -DPCRE2_BUILD_PCRE2_8=OFF -DPCRE2_BUILD_PCRE2_16=ON \
    -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF \
    -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF \
    -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF >/dev/null
cmake --build pcre2-build -j"$(nproc)" >/dev/null
cmake --install pcre2-build >/dev/null

step "cross-compile minizip"
MZ="zlib-src/contrib/minizip"
mkdir -p minizip-build "$DEPS/include/minizip" "$DEPS/lib"
for f in zip ioapi; do
    i686-w64-mingw32-gcc -O2 "$PREFIX_MAP" -c "$MZ/$f.c" -o "minizip-build/$f.o" -I"$MZ"
done
rm -f "$DEPS/lib/libminizip.a"
i686-w64-mingw32-ar rcsD "$DEPS/lib/libminizip.a" minizip-build/zip.o minizip-build/ioapi.o
cp "$MZ/zip.h" "$MZ/ioapi.h" "$MZ/crypt.h" "$DEPS/include/minizip/"

step "record the source packages of the libraries built here"
# What a release's bill of materials says of them (scripts/sbom.py): the
# library, the Debian source package and version it was built from (its
# changelog's), and that package's copyright file, kept beside it in
# build/deps/sources.
record_source() {
    local library="$1" name="$2" tree="$3" source version
    source="$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Source)"
    version="$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)"
    cp "$tree/debian/copyright" "$DEPS/sources/$name.copyright"
    printf '%s\t%s\t%s\t%s\n' "$library" "$name" "$source" "$version"
}
mkdir -p "$DEPS/sources"
{
    printf 'library\tname\tsource\tversion\n'
    record_source libminizip.a minizip zlib-src
    record_source libpcre2-16.a pcre2 pcre2-src
} > "$DEPS/sources/sources.tsv"

touch "$STAMP"
echo "bootstrap: dependencies ready in build/deps"
