# Entry points: `make example` (install, build, cluster the shipped example) and `make test` (all tests).
BUILD ?= build
BUILD32 ?= build32
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps build build32 example test bench hardening clean

all: build

deps:
	@scripts/install-deps build test octave i386 mpi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVEXO_I386_BUILD_DIR=$(abspath $(BUILD32)) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The programs for 32-bit x86 Linux. -m32 must reach the folder's first configure, hence the toolchain file.
$(BUILD32)/CMakeCache.txt:
	cmake -S . -B $(BUILD32) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i386.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DVEXO_BUILD_MEX=OFF -DVEXO_BUILD_TESTS=OFF

build32: deps $(BUILD32)/CMakeCache.txt
	cmake --build $(BUILD32) -j $(JOBS)

example: build
	@examples/run $(BUILD)

# The tests of tests/i386 run the 32-bit programs of $(BUILD32) next to the 64-bit ones of $(BUILD).
test: build build32
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Times vexo against scikit-learn, VLFeat, OpenCV and FAISS (slow, not part of test); writes bench/RESULTS.md.
# BENCH_ARGS=--quick for a shorter run, see bench/compare --help.
bench:
	bench/compare --build $(abspath $(BUILD))-bench $(BENCH_ARGS)

# The checks CI adds: the suite under ASan/UBSan, slow fault tests, valgrind, the fuzz targets (scripts/ci-hardening).
hardening:
	scripts/ci-hardening

clean:
	rm -rf $(BUILD) $(BUILD32)
