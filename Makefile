# Thin front over CMake. `make run` and `make test` install what is missing first.
SAN ?= 0
TYPE ?= Debug
ARGS ?=
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)

ifeq ($(SAN),1)
BUILD ?= build-san
CMAKE_FLAGS += -DQL_SANITIZE=ON
else
BUILD ?= build
endif

.PHONY: all setup configure build run test bench fuzz format clean

all: build

setup:
	scripts/setup

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: setup build
	./$(BUILD)/quietLighthouse $(ARGS)

test: setup build
	BUILD=$(BUILD) JOBS=$(JOBS) scripts/run-tests

bench: setup
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQL_BENCH=ON
	cmake --build build-release -j $(JOBS)
	BUILD=build-release scripts/run-bench

fuzz:
	QL_SETUP_FUZZ=1 scripts/setup
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
	@# Every target that builds is run even when another fails to link; either failure fails.
	@built=0; cmake --build build-fuzz -j $(JOBS) -- -k 0 || built=$$?; \
	  ran=0; BUILD=build-fuzz FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) scripts/run-fuzz || ran=$$?; \
	  test $$built = 0 && test $$ran = 0

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-san build-release build-fuzz
