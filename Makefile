# make test   installs what is missing, builds and runs every test
# make run    builds what the sample job needs and runs it through the filter chain
# make fuzz   builds the fuzz targets with clang and libFuzzer (build-fuzz/) and
#             fuzzes each for FUZZ_TIME seconds after replaying its seeds, FUZZ_PARALLEL at once
# SANITIZE=address (ASan+UBSan) or SANITIZE=thread builds in a separate folder.
SANITIZE ?=
BUILD ?= build$(if $(SANITIZE),-$(SANITIZE))
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
FUZZ_TIME ?= 600
FUZZ_PARALLEL ?= $(JOBS)
FUZZ_ARGS ?=

.PHONY: all deps configure build test run clean fuzz

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(if $(SANITIZE),Debug,RelWithDebInfo) -DSANITIZE=$(SANITIZE) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target sample_job
	@scripts/run-sample.sh $(BUILD)

fuzz:
	@scripts/install-deps.sh fuzz
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@scripts/fuzz-run.py --build build-fuzz --time $(FUZZ_TIME) --parallel $(FUZZ_PARALLEL) $(FUZZ_ARGS)

clean:
	rm -rf build build-address build-thread build-fuzz
