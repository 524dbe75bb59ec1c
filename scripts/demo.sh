#!/usr/bin/env bash
# Renders the humanoid example through the controlNet driver: its own job (canny
# and OpenPose) into the output folder, and once more with the other two control
# images (Hough lines and Sobel) into its lines/ folder. Each folder is one
# render, its manifest, forms and contact sheet describing that render alone;
# each ControlNet model is one for its image's kind (the module warns otherwise).
set -euo pipefail
build=${1:-build}
out=${2:-demo_output}
scene=examples/humanoid.json
# This demo's files only: the folders other demos write beside them (walk/,
# generate/) stay.
rm -rf "$out/lines"
if [ -d "$out" ]; then find "$out" -maxdepth 1 -type f -delete; fi
"$build/standin-render" "$scene" -o "$out"
"$build/standin-render" "$scene" -o "$out/lines" \
  --set multipleConditioning=true --set inputPass=hough --set extraInputPass=sobel \
  --set controlNetModelId=lllyasviel/sd-controlnet-mlsd \
  --set extraControlNetModelId=lllyasviel/control_v11p_sd15_softedge
echo
echo "The job's images and manifest: $out/   contact sheet: $out/contact_sheet.png"
echo "Hough lines and Sobel:         $out/lines/   contact sheet: $out/lines/contact_sheet.png"
