#!/usr/bin/env bash
# Runs every benchmark program of a build and prints one table (bench/report.py).
#
#   bench/run_all.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR defaults to build-release (what `make bench` builds), OUT_DIR to
# BUILD_DIR/bench-results: one JSON file per program, and report.txt and
# report.md with the table. Repetitions and minimum times keep the whole run
# to a few minutes; ratios come from the medians. BASELINE_STANDIN=PROGRAM
# renders the light 1080p render with a second standin-render too (one built
# from an earlier commit, say), interleaved with this build's.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build-release}"
out="${2:-$build/bench-results}"
mkdir -p "$out"

run() {
  local program="$1"
  shift
  local binary="$build/bench/$program"
  if [ ! -x "$binary" ]; then
    echo "run_all: $binary not built; skipped" >&2
    return 0
  fi
  echo "run_all: $program ..." >&2
  "$binary" --benchmark_format=json --benchmark_out="$out/$program.json" \
            --benchmark_out_format=json "$@" > /dev/null
}

rm -f "$out"/bench_*.json
# Repetitions run in random order across a program's benchmarks, so that a
# change in the machine's load falls on ours and baseline alike.
interleaved=(--benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
run bench_encoder --benchmark_repetitions=5 --benchmark_min_time=0.05 "${interleaved[@]}"
run bench_streaming --benchmark_repetitions=3 --benchmark_min_time=0.2 "${interleaved[@]}"
# The Hough image at its bounds at 1920 x 1080 takes seconds a run: by hand,
# bench_generators --benchmark_filter=hough_at_bound.
run bench_generators --benchmark_repetitions=9 --benchmark_min_time=0.1 "${interleaved[@]}" \
    --benchmark_filter=-hough_at_bound/1920
run bench_close --benchmark_repetitions=3 "${interleaved[@]}"
run bench_png_route

# standin-render against its thread count, once the program is built.
python="${PYTHON:-/usr/bin/python3}"
scene="$here/../examples/humanoid.json"
rm -f "$out/standin_render_threads.json" "$out/standin_render_light.json" \
      "$out/standin_render_light_reference.json" "$out/standin_render_light_copy.json" \
      "$out/pass_cost.json"
if [ -x "$build/standin-render" ] && [ -f "$scene" ]; then
  echo "run_all: standin-render --threads ..." >&2
  "$python" "$here/scaling_threads.py" "$build/standin-render" "$scene" --runs 3 \
            --json "$out/standin_render_threads.json" > /dev/null
  # A light render, where the lock matters most: 1080p at 1 sample per pixel.
  baseline=()
  if [ -n "${BASELINE_STANDIN:-}" ]; then baseline=(--baseline "$BASELINE_STANDIN"); fi
  "$python" "$here/scaling_threads.py" "$build/standin-render" "$scene" --runs 5 \
            --threads "1,4,8,$(nproc)" --resolution 1920x1080 --aa-samples 1 "${baseline[@]}" \
            --json "$out/standin_render_light.json" | tee "$out/standin_render_light.txt" >&2
  # The same with the reference callback module, which copies every bucket under the lock.
  "$python" "$here/scaling_threads.py" "$build/standin-render" "$scene" --runs 5 \
            --threads "1,$(nproc)" --resolution 1920x1080 --aa-samples 1 \
            --module-dir "$here/../python" --label reference \
            --json "$out/standin_render_light_reference.json" \
            | tee "$out/standin_render_light_reference.txt" >&2
  # A module that only copies each bucket into its frame: the floor under the reference's lock.
  "$python" "$here/scaling_threads.py" "$build/standin-render" "$scene" --runs 5 \
            --threads "$(nproc)" --resolution 1920x1080 --aa-samples 1 \
            --module-dir "$here/python/copy" --label copy \
            --json "$out/standin_render_light_copy.json" \
            | tee "$out/standin_render_light_copy.txt" >&2
  # Each pass of a progressive render with the reference module.
  "$python" "$here/pass_cost.py" "$build/standin-render" "$scene" --runs 3 \
            --json "$out/pass_cost.json" | tee "$out/pass_cost.txt" >&2
else
  echo "run_all: no $build/standin-render or $scene; the --threads scaling is skipped" >&2
fi

# The same scene at 1080p and 4K, 1 sample per pixel, through the driver and
# through the null driver (bench/null_driver.cpp), with each callback module
# below as LABEL=FOLDER (its mtoa_callbacks.py): the driver's cost with a
# module that does nothing, with one that only imports numpy and Pillow, and
# with the reference module, which writes every image.
modules=("noop=$here/python/noop" "imports=$here/python/imports" "reference=$here/../python")
rm -f "$out"/driver_cost_*.json "$out"/driver_cost_*.txt
if [ -x "$build/standin-render" ] && [ -f "$build/bench/controlNetNull.so" ] && [ -f "$scene" ]; then
  for module in "${modules[@]}"; do
    label="${module%%=*}"
    session=()  # the reference module also as a session's later renders ...
    # ... and its close handing the generation job over against handing nothing.
    if [ "$label" = reference ]; then session=(--session 4 --handover); fi
    echo "run_all: standin-render against the null driver, module $label ..." >&2
    "$python" "$here/driver_cost.py" "$build/standin-render" "$build/bench/controlNetNull.so" \
              "$scene" --module-dir "${module#*=}" --label "$label" --runs 5 "${session[@]}" \
              --json "$out/driver_cost_$label.json" | tee "$out/driver_cost_$label.txt" >&2
  done
else
  echo "run_all: no $build/standin-render, null driver or $scene; the driver's cost is skipped" >&2
fi

cache="$build/CMakeCache.txt"
compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache" 2>/dev/null || true)"
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache" 2>/dev/null || true)"
notes=(--note "machine: $(nproc) cores ($(uname -m)), $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
       --note "compiler: $("${compiler:-c++}" --version | head -1)"
       --note "build type: ${build_type:-unknown}")
results=()
for name in bench_encoder bench_streaming bench_generators bench_close bench_png_route \
            standin_render_threads standin_render_light standin_render_light_reference \
            standin_render_light_copy pass_cost; do
  if [ -f "$out/$name.json" ]; then results+=("$out/$name.json"); fi
done
for file in "$out"/driver_cost_*.json; do
  if [ -f "$file" ]; then results+=("$file"); fi
done
"$python" "$here/report.py" "${results[@]}" "${notes[@]}" --markdown > "$out/report.md"
"$python" "$here/report.py" "${results[@]}" "${notes[@]}" | tee "$out/report.txt"
