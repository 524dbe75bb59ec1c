#!/usr/bin/env python3
"""Renders the demo scene once and puts, for OpenPose and for depth, the driver's image beside
the one in the preprocessors' conventions that the reference module makes, small, into
docs/images/ (openpose_side_by_side.png, depth_side_by_side.png).

    scripts/conditioning_images.py [BUILD] [OUT_DIR]

The module makes its images only when the driver hands over the scene data
(receive_scene_data); without them this says so and writes nothing."""
import pathlib
import subprocess
import sys
import tempfile

from PIL import Image, ImageDraw

SOURCE = pathlib.Path(__file__).resolve().parents[1]
TILE_WIDTH = 320
PAIRS = [("openpose", "openpose.png", "openpose_standard.png"),
         ("depth", "depth.png", "depth_normalized.png")]


def side_by_side(left, right, labels):
    scale = TILE_WIDTH / left.width
    size = (TILE_WIDTH, round(left.height * scale))
    gap, label_h = 6, 18
    sheet = Image.new("RGB", (2 * size[0] + 3 * gap, size[1] + label_h + 2 * gap), (32, 32, 32))
    draw = ImageDraw.Draw(sheet)
    for index, (image, label) in enumerate(zip((left, right), labels)):
        x = gap + index * (size[0] + gap)
        sheet.paste(image.convert("RGB").resize(size, Image.LANCZOS), (x, gap))
        draw.text((x + (size[0] - draw.textlength(label)) / 2, gap + size[1] + 3), label,
                  fill=(230, 230, 230))
    return sheet


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build")
    out = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else SOURCE / "docs" / "images")
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([str(build / "standin-render"), str(SOURCE / "examples" / "humanoid.json"),
                        "-o", folder, "--quiet",
                        "--set", "inputPass=depth",
                        "--set", "controlNetModelId=lllyasviel/sd-controlnet-depth",
                        "--set", "extraInputPass=openpose",
                        "--set", "extraControlNetModelId=lllyasviel/sd-controlnet-openpose"],
                       check=True)
        rendered = pathlib.Path(folder)
        if not (rendered / "openpose_standard.png").exists():
            sys.exit("conditioning_images: no openpose_standard.png: this build's driver does not "
                     "hand the scene data to the module yet")
        out.mkdir(parents=True, exist_ok=True)
        for name, driver, standard in PAIRS:
            with Image.open(rendered / driver) as left, Image.open(rendered / standard) as right:
                path = out / (name + "_side_by_side.png")
                side_by_side(left, right, (driver + " (driver)", standard + " (module)")).save(
                    path, optimize=True)
                print(path)


if __name__ == "__main__":
    main()
