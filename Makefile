# Front door of the node's build: thin targets over CMake (Ninja, out of tree).
# `make run` and `make test` install whatever Debian package is missing first.
.PHONY: all deps build run test bench console format clean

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

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-*
