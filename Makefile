# Front door for a new user: `make demo`, `make test` and `make bench`.
BUILD ?= build
BENCH_BUILD ?= build-release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build test generate-env generate-demo test-sanitizers format format-check check-sdk fuzz-build fuzz-short fuzz demo demo-animation \
        bench bench-animation bench-generation clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build generate-env
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The generation worker's virtual environment (worker/requirements.txt), on
# Debian's Python 3.11 whatever python3 comes first on PATH. torch is named
# apart so that a machine can take another build; the default pair imports
# together (spandrel, for Real-ESRGAN and GFPGAN, needs torchvision), e.g.
#   make generate-env TORCH="torch==2.13.0"   # CPU only, no Real-ESRGAN/GFPGAN
# The stamp remembers the requirements and the torch it was made with.
GENERATE_ENV ?= .generate-env
TORCH ?= torch==2.14.1 torchvision==0.29.1
GENERATE_PYTHON ?= /usr/bin/python3
GENERATE_STAMP = $(GENERATE_ENV)/.stamp-$(subst =,,$(subst $(space),_,$(TORCH)))
space := $(empty) $(empty)

generate-env: $(GENERATE_STAMP)

$(GENERATE_STAMP): worker/requirements.txt
	@test -x $(GENERATE_ENV)/bin/python || $(GENERATE_PYTHON) -m venv $(GENERATE_ENV)
	$(GENERATE_ENV)/bin/pip install -q --disable-pip-version-check $(TORCH) -r worker/requirements.txt
	@site=$$($(GENERATE_ENV)/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])') && \
	  printf '%s\n%s\n' "$(abspath python)" "$(abspath worker)" > "$$site/controlnet_project.pth"
	@rm -f $(GENERATE_ENV)/.stamp-* && touch $@
	@echo "generate-env: $(GENERATE_ENV) ($(TORCH))"

# The demo scene rendered, then generated on the project's tiny models (built
# once, in the build folder) unless real ones are named:
#   make generate-demo GENERATE_MODEL=stable-diffusion-v1-5/stable-diffusion-v1-5 \
#        GENERATE_CONTROLNET=lllyasviel/sd-controlnet-canny GENERATE_EXTRA_CONTROLNET=...
# GENERATE_SET turns on a step with the node's own setting (see docs/generation.md), e.g.
#   make generate-demo GENERATE_SET="upscaler=latent2x"
#   make generate-demo GENERATE_SET="alphaMode=fromRGBA"
GENERATE_SET ?=
GENERATE_MODEL ?=
GENERATE_CONTROLNET ?=
GENERATE_EXTRA_CONTROLNET ?=
GENERATE_FLAGS ?=
generate-demo: build generate-env
	GENERATE_ENV=$(GENERATE_ENV) GENERATE_MODEL="$(GENERATE_MODEL)" GENERATE_CONTROLNET="$(GENERATE_CONTROLNET)" \
	  GENERATE_EXTRA_CONTROLNET="$(GENERATE_EXTRA_CONTROLNET)" GENERATE_FLAGS="$(GENERATE_FLAGS)" \
	  GENERATE_SET="$(GENERATE_SET)" scripts/generate-demo.sh $(BUILD) demo_output/generate

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# concurrency tests under ThreadSanitizer, each in its own build folder.
test-sanitizers: deps
	cmake -S . -B $(BUILD)-asan $(CMAKE_FLAGS) -DCONTROLNET_SANITIZE=address,undefined \
	      -DCONTROLNET_BUILD_BENCHMARKS=OFF
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS) -LE no-sanitizer
	cmake -S . -B $(BUILD)-tsan $(CMAKE_FLAGS) -DCONTROLNET_SANITIZE=thread \
	      -DCONTROLNET_BUILD_BENCHMARKS=OFF
	cmake --build $(BUILD)-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD)-tsan --output-on-failure -L concurrency

# The C++ sources in the project's style (.clang-format); format-check only
# reports, for CI.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')
format:
	@scripts/install-deps.sh format
	@clang-format -i $(FORMAT_FILES) && echo "format: $(words $(FORMAT_FILES)) files"

format-check:
	@scripts/install-deps.sh format
	@clang-format --dry-run --Werror $(FORMAT_FILES) && \
	  echo "format-check: $(words $(FORMAT_FILES)) files in the project's style"

# The plug-in against real renderer SDK and Maya devkit headers, warnings as
# errors: make check-sdk ARNOLD_LOCATION=DIR MAYA_LOCATION=DIR
check-sdk:
	@test -n "$(ARNOLD_LOCATION)" -a -n "$(MAYA_LOCATION)" || \
	  { echo "check-sdk: set ARNOLD_LOCATION and MAYA_LOCATION"; exit 2; }
	ARNOLD_LOCATION="$(ARNOLD_LOCATION)" MAYA_LOCATION="$(MAYA_LOCATION)" \
	  scripts/check-sdk.sh . $(BUILD)-sdk

# The libFuzzer target (clang, ASan+UBSan) in its own build folder. New
# inputs go to $(BUILD)-fuzz/corpus, crashes to $(BUILD)-fuzz/crash-*; the
# committed seeds (fuzz/corpus/) are only read.
FUZZ_SECONDS ?= 1800
FUZZ_FLAGS ?=
FUZZ_RUN = $(BUILD)-fuzz/fuzz/fuzz_bucket_stream -max_len=4096 -print_final_stats=1 \
           -artifact_prefix=$(BUILD)-fuzz/ $(FUZZ_FLAGS) $(BUILD)-fuzz/corpus fuzz/corpus/bucket_stream

fuzz-build:
	@scripts/install-deps.sh fuzz
	cmake -S . -B $(BUILD)-fuzz $(CMAKE_FLAGS) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	      -DCONTROLNET_BUILD_FUZZERS=ON -DCONTROLNET_BUILD_TESTS=OFF -DCONTROLNET_BUILD_BENCHMARKS=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzz_bucket_stream
	mkdir -p $(BUILD)-fuzz/corpus

# One minute, for CI.
fuzz-short: fuzz-build
	$(FUZZ_RUN) -max_total_time=60

# The long run: FUZZ_SECONDS (default half an hour); e.g.
# make fuzz FUZZ_SECONDS=14400 FUZZ_FLAGS="-jobs=4 -workers=4"
fuzz: fuzz-build
	$(FUZZ_RUN) -max_total_time=$(FUZZ_SECONDS)

demo: build
	scripts/demo.sh $(BUILD) demo_output

# The walk, frame by frame: numbered images per pass, previews and a contact strip.
demo-animation: build
	rm -rf demo_output/walk
	$(BUILD)/standin-render examples/walk.json --frames 1-24 -o demo_output/walk
	@echo "Previews: demo_output/walk/*.webp   contact strip: demo_output/walk/contact_strip.png"

# Every benchmark against its baseline, from a Release build of its own, as
# one table (also in $(BENCH_BUILD)/bench-results/report.md). See
# docs/performance.md.
bench:
	@scripts/install-deps.sh bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCONTROLNET_BUILD_TESTS=OFF \
	      -DCONTROLNET_BUILD_BENCHMARKS=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bench/run_all.sh $(BENCH_BUILD)

# A frame inside a 100-frame shot against the same frame in its own process
# (docs/performance.md, last section).
bench-animation:
	@scripts/install-deps.sh
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DCONTROLNET_BUILD_TESTS=OFF \
	      -DCONTROLNET_BUILD_BENCHMARKS=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target standin-render controlNet
	python3 bench/animation_cost.py $(BENCH_BUILD)/standin-render

# The generation worker against the bare diffusers call, on the tiny models
# (docs/performance.md, generation): about ten minutes on two cores, e.g.
#   taskset -c 0,1 make bench-generation GENERATION_BENCH_FLAGS="--repeats 5"
GENERATION_BENCH_FLAGS ?=
bench-generation: build generate-env
	OMP_NUM_THREADS=$${OMP_NUM_THREADS:-2} $(GENERATE_ENV)/bin/python bench/generation_bench.py \
	  --standin $(BUILD)/standin-render --json $(BENCH_BUILD)/bench-results/generation.json \
	  $(GENERATION_BENCH_FLAGS)
	OMP_NUM_THREADS=$${OMP_NUM_THREADS:-2} $(GENERATE_ENV)/bin/python bench/generation_memory.py \
	  --standin $(BUILD)/standin-render --json $(BENCH_BUILD)/bench-results/generation_memory.json

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-sdk $(BENCH_BUILD)
