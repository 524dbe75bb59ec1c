"""`cmake --install` lays out a Maya module, and the installed plug-in renders from there."""
import json
import os
import pathlib
import subprocess

CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
BUILD = pathlib.Path(os.environ["CONTROLNET_BUILD_DIR"])
RENDER = os.environ["STANDIN_RENDER"]
SOURCE = pathlib.Path(os.environ["CONTROLNET_SOURCE_DIR"])
VERSION = os.environ["CONTROLNET_VERSION"]

MODULE_FILE = [
    "+ MAYAVERSION:2023 PLATFORM:linux controlNet %s ." % VERSION,
    "ARNOLD_PLUGIN_PATH+:=plug-ins",
    "PYTHONPATH+:=scripts",
]
# The reference module and the package it enters, with its data files.
SCRIPTS = sorted(["scripts/mtoa_callbacks.py"] + [
    "scripts/controlnet_callbacks/" + path.name
    for pattern in ("*.py", "*.json")
    for path in (SOURCE / "python" / "controlnet_callbacks").glob(pattern)])


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=280, **kwargs)
    assert result.returncode == 0, "%s\n%s\n%s" % (" ".join(map(str, args)), result.stdout,
                                                   result.stderr)
    return result


def install(build, prefix):
    run([CMAKE, "--install", str(build), "--prefix", str(prefix)])


def layout(prefix):
    return sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir())


def runpath(library):
    for line in run(["readelf", "-d", str(library)]).stdout.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            return line.split("[", 1)[1].rstrip("]")
    return None


def render_from(prefix, out):
    """The demo scene through the installed plug-in and the installed reference module."""
    result = run([RENDER, str(SOURCE / "examples" / "humanoid.json"), "-v", "-q",
                  "--plugin", str(prefix / "plug-ins" / "controlNet.so"),
                  "--python-path", str(prefix / "scripts"), "-o", str(out)])
    assert "mtoa_callbacks from %s" % (prefix / "scripts" / "mtoa_callbacks.py") in result.stderr
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["files"][:3] == ["beauty.png", "normals.png", "depth.png"]
    assert manifest["settings_error"] is None
    # The model map installed beside the package names the checkpoint.
    prompt = json.loads((out / "comfyui_prompt.json").read_text())["prompt"]
    assert prompt["1"]["inputs"]["ckpt_name"] == "v1-5-pruned-emaonly.safetensors"


def test_the_module_layout_renders_from_the_install_folder(tmp_path):
    prefix = tmp_path / "controlNet"
    install(BUILD, prefix)
    assert layout(prefix) == ["controlNet.mod", "plug-ins/controlNet.so"] + SCRIPTS
    assert (prefix / "controlNet.mod").read_text().splitlines() == MODULE_FILE
    # Nothing points back into the build tree; the host provides every library.
    assert runpath(prefix / "plug-ins" / "controlNet.so") is None
    render_from(prefix, tmp_path / "out")


def test_bundled_opencv_lies_beside_the_plug_in_and_is_found_through_origin(tmp_path):
    build = tmp_path / "build"
    run([CMAKE, "-S", str(SOURCE), "-B", str(build), "-DCONTROLNET_BUNDLE_OPENCV=ON",
         "-DCONTROLNET_BUILD_TESTS=OFF", "-DCONTROLNET_BUILD_BENCHMARKS=OFF",
         "-DCMAKE_BUILD_TYPE=Release"])
    run([CMAKE, "--build", str(build), "--target", "controlNet", "-j", "2"])
    prefix = tmp_path / "controlNet"
    install(build, prefix)

    plugin = prefix / "plug-ins" / "controlNet.so"
    files = layout(prefix)
    bundled = [f for f in files if f.startswith("plug-ins/libopencv_")]
    for name in ("core", "imgproc"):
        links = [f for f in bundled if f.startswith("plug-ins/libopencv_%s.so." % name)]
        assert len(links) == 2, bundled  # the soname link and the file it names
    assert set(files) - set(bundled) == {"controlNet.mod", "plug-ins/controlNet.so", *SCRIPTS}
    assert runpath(plugin) == "$ORIGIN"
    resolved = [line.split("=>")[1].split()[0]
                for line in run(["ldd", str(plugin)]).stdout.splitlines() if "libopencv_" in line]
    assert len(resolved) == 2
    assert all(pathlib.Path(path).parent == plugin.parent for path in resolved), resolved
    render_from(prefix, tmp_path / "out")
