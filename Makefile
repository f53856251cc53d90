# Front door of the node's build: thin targets over CMake (Ninja, out of tree).
# `make run` and `make test` install whatever Debian package is missing first.
.PHONY: all deps build run test bench console package format clean

JOBS ?= $(shell nproc)

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build --target relay-chain -j $(JOBS)
	@echo "relay-chain built: $(CURDIR)/build/relay-chain"

run: build
	./build/relay-chain

# Unit, end-to-end and fuzz tests, in the release build and under the
# sanitizers; see scripts/run-tests.
test: deps
	@scripts/run-tests

bench: deps
	@scripts/run-bench

console: deps
	@scripts/run-console

# The Debian package build/relay-chain_<version>_<arch>.deb from the release
# build; see packaging/package.cmake.
package: build
	@cd build && { cpack >cpack.log 2>&1 || { cat cpack.log; exit 1; }; }
	@sed -n 's/^CPack: - package: \(.*\) generated\.$$/package built: \1/p' build/cpack.log

# Every tracked C++ file through clang-format; see scripts/format.
format:
	@scripts/format

clean:
	rm -rf build build-*
