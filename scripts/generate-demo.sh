#!/usr/bin/env bash
# Renders the demo scene and generates its picture with the worker: on the
# project's tiny model set (built once into the build folder) unless
# GENERATE_MODEL / GENERATE_CONTROLNET / GENERATE_EXTRA_CONTROLNET name real ones.
# GENERATE_SET holds node settings for the render, e.g. "upscaler=latent2x alphaMode=fromRGBA":
# the latent upscaler and the inpainting model are then the tiny set's too; the other steps'
# weights are looked up in CONTROLNET_MODELS (without them the job warns and leaves them out).
set -euo pipefail
build=${1:-build}
out=${2:-demo_output/generate}
env=${GENERATE_ENV:-.generate-env}
python="$env/bin/python"
tiny="$build/tiny-models"
# A set built before the inpainting model and the latent upscaler joined it is built again.
if [ ! -f "$tiny/tiny.json" ] || [ ! -d "$tiny/inpainting" ] || [ ! -d "$tiny/latent-upscaler" ]; then
  "$python" -m controlnet_worker tiny-models "$tiny.tmp" >/dev/null
  rm -rf "$tiny" && mv "$tiny.tmp" "$tiny"
fi
rm -rf "$out"
sets=()
for setting in ${GENERATE_SET:-}; do sets+=(--set "$setting"); done
if [ -z "${GENERATE_MODEL:-}" ]; then
  sets=(--set "inpaintingModelId=$tiny/inpainting" --set "latentUpscalerModelId=$tiny/latent-upscaler"
        ${sets[@]+"${sets[@]}"})
fi
# The job names its models at render time, as an artist's node would; the render hands no
# ticket to a serving worker, since this script runs the job itself.
CONTROLNET_SPOOL=off "$build/standin-render" examples/humanoid.json -o "$out" \
  --set multipleConditioning=true --set inputPass=canny --set extraInputPass=openpose \
  --set "modelId=${GENERATE_MODEL:-$tiny/base}" \
  --set "controlNetModelId=${GENERATE_CONTROLNET:-$tiny/controlnet-a}" \
  --set "extraControlNetModelId=${GENERATE_EXTRA_CONTROLNET:-$tiny/controlnet-b}" \
  ${sets[@]+"${sets[@]}"} >/dev/null
# The tiny models' layers are too small to share among many threads.
if [ -z "${GENERATE_MODEL:-}" ]; then export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}; fi
# shellcheck disable=SC2086
"$python" -m controlnet_worker run "$out" ${GENERATE_FLAGS:-}
echo "Generated picture: $out/generation/generated.png (record: $out/generation/generated.json)"
