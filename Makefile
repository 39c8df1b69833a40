# make run    install, build and start the app
# make test   install, check the sources (make lint), build with warnings as errors and run every suite
#             (BUILD=dir tests that tree in place of build/)
# make lint   the layout check, ESLint over the page, scripts/ and tests/, and the OS-header check of core/src
# make format lay out the C++ (clang-format) and the JavaScript and TypeScript (Prettier) in place
# make bench  build and run the benchmarks
# make fuzz   build the fuzz targets (clang-14) and run each long
# make demo   build, then a whole session offline against local stand-ins of both services
# make build  build without running (leaves build/quorvelai)
# The trees are described in core/CMakePresets.json: BUILD is a tree of its "app" preset (default build/), CMAKE_ARGS
# adds to it.

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# Compiler warnings fail the build under `make test` (and its sanitizer trees); elsewhere they are reported only.
WERROR     ?= OFF

.PHONY: all setup ui build run test lint format bench demo fuzz clean

all: build

setup:
	@bash scripts/setup

ui: setup
	cd ui && npm run build --silent

build: ui
	cmake -S core --preset app -B $(BUILD) -DQUORVEL_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quorvelai

# lint comes first: a source out of shape fails the run before anything is built.
test: WERROR = ON
test: lint build
	QUORVEL_WERROR=ON scripts/with-services scripts/run-tests $(BUILD)

lint: setup
	scripts/lint

format: setup
	scripts/format

fuzz: ui
	scripts/run-fuzz long

bench: build
	scripts/with-services scripts/run-bench $(BUILD)

demo: build
	scripts/demo $(BUILD)/quorvelai-automation

clean:
	rm -rf $(BUILD) dist
