# One command each: build, test, demo, bench, release. Every target installs what it
# needs first (scripts/bootstrap.sh is idempotent and quiet when all is there).
BUILD   := build
CMAKE_BUILD := $(BUILD)/cmake
JOBS    ?= $(shell nproc)

.PHONY: all bootstrap build test demo bench release clean

all: build

bootstrap:
	@./scripts/bootstrap.sh

build: bootstrap
	@cmake -S . -B $(CMAKE_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/i686-mingw32.cmake \
	    -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(CMAKE_BUILD) -j$(JOBS) -- --no-print-directory

test: build
	@./scripts/run-tests.sh $(CMAKE_BUILD)

demo: build
	@./scripts/demo.sh

bench: build
	@./scripts/run-bench.sh $(CMAKE_BUILD)

# dist/DrevanixCleaner-<version>/: the commit built twice in two folders
# (refused when they differ), its bill of materials, licences and
# checksums; signed when DREVANIX_SIGN_CERT and DREVANIX_SIGN_KEY are given
# (scripts/release.sh).
release: bootstrap
	@JOBS=$(JOBS) ./scripts/release.sh

clean:
	rm -rf $(CMAKE_BUILD) $(BUILD)/DrevanixCleaner.exe
