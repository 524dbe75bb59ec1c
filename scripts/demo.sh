#!/usr/bin/env bash
# Renders the humanoid example twice through the controlNet driver, with settings
# that between them make every control image, into one output folder. Each
# ControlNet model is one for its image's kind (the module warns otherwise).
set -euo pipefail
build=${1:-build}
out=${2:-demo_output}
scene=examples/humanoid.json
rm -rf "$out"
"$build/standin-render" "$scene" -o "$out" \
  --set multipleConditioning=true --set inputPass=canny --set extraInputPass=openpose \
  --set controlNetModelId=lllyasviel/sd-controlnet-canny \
  --set extraControlNetModelId=lllyasviel/sd-controlnet-openpose
"$build/standin-render" "$scene" -o "$out" \
  --set multipleConditioning=true --set inputPass=hough --set extraInputPass=sobel \
  --set controlNetModelId=lllyasviel/sd-controlnet-mlsd \
  --set extraControlNetModelId=lllyasviel/control_v11p_sd15_softedge
echo
echo "Images and manifest: $out/"
echo "Contact sheet:       $out/contact_sheet.png"
