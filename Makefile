# make run    install, build and start the app
# make test   install, build and run every suite
# make bench  build and run the benchmarks
# make build  build without running (leaves build/quorvelai)

BUILD      ?= build
E2E_BUILD  ?= build-e2e
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup ui build build-e2e run test test-core test-ui test-e2e bench clean

all: build

setup:
	@bash scripts/setup

ui: setup
	cd ui && npm run build --silent

build: ui
	cmake -S core -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null
	ninja -C $(BUILD) -j $(JOBS)

# The same executable with WebKit automation allowed, for the real-window tests.
build-e2e: ui
	cmake -S core -B $(E2E_BUILD) -G Ninja -DQUORVEL_AUTOMATION=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	ninja -C $(E2E_BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quorvelai

test: build build-e2e
	scripts/with-services scripts/run-tests

bench: build
	scripts/with-services scripts/run-bench

clean:
	rm -rf $(BUILD) $(E2E_BUILD) dist
