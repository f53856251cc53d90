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

# clang-format from PATH, else Debian's versioned one, else the package is
# installed first.
format:
	@cf=$$(command -v clang-format || ls /usr/bin/clang-format-[0-9]* 2>/dev/null | sort -V | tail -n 1); \
	if [ -z "$$cf" ]; then scripts/install-deps clang-format && cf=clang-format; fi; \
	git ls-files '*.cpp' '*.h' | xargs "$$cf" -i

clean:
	rm -rf build build-*
