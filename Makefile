# velbrin: `make run` starts the desktop program, `make test` installs what is missing, builds and
# runs every test. `make bench` runs the benchmarks, `make fuzz` the fuzzers for a bounded time.
JOBS ?= $(shell nproc)
FRONTEND := frontend

.PHONY: all bootstrap build release frontend run test test-backend test-frontend bench fuzz install clean

all: build

bootstrap:
	@bash scripts/bootstrap

frontend: bootstrap
	@if [ -f $(FRONTEND)/package.json ]; then cd $(FRONTEND) && npm run build --silent; fi

build: bootstrap frontend
	cmake --preset debug >/dev/null
	cmake --build build/debug -j$(JOBS)

release: bootstrap frontend
	cmake --preset release >/dev/null
	cmake --build build/release -j$(JOBS)

run: release
	@if [ -x build/release/backend/src/desktop/velbrin ]; then build/release/backend/src/desktop/velbrin; \
	else echo "the desktop program is not built yet" >&2; exit 1; fi

test: build
	bash scripts/run-tests

bench: release
	bash scripts/run-bench

fuzz:
	@bash scripts/bootstrap --fuzz
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j$(JOBS) --target velbrin_fuzz_all
	bash scripts/run-fuzz

install: release
	cmake --install build/release

clean:
	rm -rf build
