# make run    install, build and start the app
# make test   install, build with warnings as errors and run every suite
# make bench  build and run the benchmarks
# make fuzz   build the fuzz targets (clang-14) and run each long
# make demo   build, then a whole session offline against local stand-ins of both services
# make build  build without running (leaves build/quorvelai)

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# Compiler warnings fail the build under `make test` (and its sanitizer trees); elsewhere they are reported only.
WERROR     ?= OFF

.PHONY: all setup ui build run test bench demo fuzz clean

all: build

setup:
	@bash scripts/setup

ui: setup
	cd ui && npm run build --silent

build: ui
	cmake -S core -B $(BUILD) -G Ninja -DQUORVEL_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null
	ninja -C $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quorvelai

test: WERROR = ON
test: build
	QUORVEL_WERROR=ON scripts/with-services scripts/run-tests

fuzz: ui
	scripts/run-fuzz long

bench: build
	scripts/with-services scripts/run-bench

demo: build
	scripts/demo $(BUILD)/quorvelai-automation

clean:
	rm -rf $(BUILD) dist
