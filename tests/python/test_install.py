"""`cmake --install` lays out a Maya module in a modules folder, where Maya's module path finds
it, and the installed plug-in renders from there."""
import json
import os
import pathlib
import re
import struct
import subprocess

CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
BUILD = pathlib.Path(os.environ["CONTROLNET_BUILD_DIR"])
RENDER = os.environ["STANDIN_RENDER"]
SOURCE = pathlib.Path(os.environ["CONTROLNET_SOURCE_DIR"])
VERSION = os.environ["CONTROLNET_VERSION"]

INFO = os.environ["STANDIN_INFO"]


def module_file(*versions):
    lines = []
    for version in versions:
        lines += ["+ MAYAVERSION:%s PLATFORM:linux controlNet %s ./controlNet"
                  % (version, VERSION),
                  "ARNOLD_PLUGIN_PATH+:=arnold",
                  "PYTHONPATH+:=scripts"]
    return lines


# The install prefix is a modules folder: the module file in it, the module's folder beside it.
MODULE = "controlNet/"
# python/'s modules and packages with their data files (the model map), as scripts/ holds them.
SCRIPTS = sorted(MODULE + "scripts/" + str(p.relative_to(SOURCE / "python"))
                 for pattern in ("*.py", "*.json") for p in (SOURCE / "python").rglob(pattern)
                 if "__pycache__" not in p.parts)
# The renderer plug-in and its metadata lie where only ARNOLD_PLUGIN_PATH
# looks, not in plug-ins/, which Maya puts on its own plug-in path.
PLUGIN = MODULE + "arnold/controlNet.so"
METADATA = MODULE + "arnold/controlNet.mtd"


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


def maya_modules(module_path, maya_version, platform="linux"):
    """The modules Maya takes from the folders of MAYA_MODULE_PATH, by its rule for module
    files: each *.mod lying directly in one of the folders (the folders below are not looked
    in); in it each block "+ [KEY:VALUE]... NAME VERSION PATH" whose MAYAVERSION and PLATFORM
    (where given) match, PATH relative to the module file's folder; the block's lines
    "VARIABLE+:=FOLDER" add FOLDER, relative to the module's folder, to VARIABLE.
    {name: (module folder, {variable: [folders]})}; the first module of a name wins."""
    found = {}
    for folder in module_path:
        for mod in sorted(pathlib.Path(folder).glob("*.mod")):
            block = None
            for line in mod.read_text().splitlines():
                if line.startswith("+"):
                    fields = line[1:].split()
                    keys = dict(f.split(":", 1) for f in fields if ":" in f)
                    name, _, path = [f for f in fields if ":" not in f]
                    block = None
                    if (keys.get("MAYAVERSION", str(maya_version)) == str(maya_version)
                            and keys.get("PLATFORM", platform) == platform
                            and name not in found):
                        block = found[name] = ((mod.parent / path).resolve(), {})
                elif block is not None and "+:=" in line:
                    variable, value = line.split("+:=", 1)
                    block[1].setdefault(variable.strip(), []).append(block[0] / value.strip())
    return found


def test_the_module_rule_looks_only_at_module_files_directly_in_the_path(tmp_path):
    nested = tmp_path / "modules" / "controlNet"
    nested.mkdir(parents=True)
    (nested / "controlNet.mod").write_text("\n".join(module_file(2023)) + "\n")
    assert maya_modules([tmp_path / "modules"], 2023) == {}  # inside its own folder: not found
    assert maya_modules([nested], 2024) == {}  # no block for that version
    (path, variables), = maya_modules([nested], 2023).values()
    assert path == nested / "controlNet"
    assert variables == {"ARNOLD_PLUGIN_PATH": [path / "arnold"], "PYTHONPATH": [path / "scripts"]}


def render_from(prefix, out, maya_version=2023):
    """The demo scene through the plug-in and the reference module found as Maya would find them
    with `prefix` on MAYA_MODULE_PATH."""
    _, variables = maya_modules([prefix], maya_version)["controlNet"]
    (plugins,), (scripts,) = variables["ARNOLD_PLUGIN_PATH"], variables["PYTHONPATH"]
    assert plugins / "controlNet.so" == (prefix / PLUGIN).resolve()
    result = run([RENDER, str(SOURCE / "examples" / "humanoid.json"), "-v", "-q",
                  "--plugin", str(plugins / "controlNet.so"),
                  "--python-path", str(scripts), "-o", str(out)])
    assert "mtoa_callbacks from %s" % (scripts / "mtoa_callbacks.py") in result.stderr
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["files"][:3] == ["beauty.png", "normals.png", "depth.png"]
    assert manifest["settings_error"] is None
    # The model map installed beside the package names the checkpoint.
    prompt = json.loads((out / "comfyui_prompt.json").read_text())["prompt"]
    assert prompt["1"]["inputs"]["ckpt_name"] == "v1-5-pruned-emaonly.safetensors"


def test_the_module_installed_into_a_modules_folder_is_found_there_and_renders(tmp_path):
    prefix = tmp_path / "modules"
    (prefix / "otherModule").mkdir(parents=True)  # a studio's folder holds other modules too
    (prefix / "otherModule.mod").write_text("+ otherModule 1.0 ./otherModule\n")
    install(BUILD, prefix)
    assert {MODULE + "scripts/mtoa_callbacks.py",
            MODULE + "scripts/controlnet_callbacks/model_names.json"} <= set(SCRIPTS)
    assert layout(prefix) == sorted([METADATA, PLUGIN, "controlNet.mod", "otherModule.mod"]
                                    + SCRIPTS)
    assert sorted(maya_modules([prefix], 2023)) == ["controlNet", "otherModule"]
    assert (prefix / "controlNet.mod").read_text().splitlines() == module_file(2022, 2023, 2024)
    # Nothing points back into the build tree; the host provides every library.
    assert runpath(prefix / PLUGIN) is None
    render_from(prefix, tmp_path / "out")


def read_metadata(path):
    """The file's entries as {(section, key): (TYPE, value text)}, read independently of the
    stand-in: "[node NAME]" and "[attr NAME]" sections, "key TYPE value" lines, "#" comments
    (no description holds one)."""
    entries, node, attr = {}, None, None
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        section = re.fullmatch(r"\[(node|attr) (\S+)\]", line)
        if section:
            if section.group(1) == "node":
                node, attr = section.group(2), None
            else:
                attr = section.group(2)
            continue
        key, kind, value = line.split(None, 2)
        assert node == "controlNet", "line %d: an entry outside the node's sections" % number
        assert (attr, key) not in entries, "line %d: %s given twice" % (number, key)
        entries[(attr, key)] = (kind, value)
    return entries


def single(number):
    """The nearest single-precision float, as the renderer keeps a FLOAT."""
    return struct.unpack("f", struct.pack("f", number))[0]


def test_the_installed_metadata_describes_the_node_and_every_parameter(tmp_path):
    prefix = tmp_path / "modules"
    install(BUILD, prefix)
    entries = read_metadata(prefix / METADATA)
    assert entries[(None, "maya.translator")] == ("STRING", '"controlNet"')
    assert entries[(None, "maya.attr_prefix")] == ("STRING", '""')
    assert entries[(None, "desc")][0] == "STRING"

    # The stand-in loads the file with the installed plug-in and lists what it read.
    listing = run([INFO, str(prefix / PLUGIN)]).stdout
    params = re.findall(r"^ +\d+  (\S+) ", listing, re.M)
    assert len(params) == 57
    read = {}
    for line in listing.split("metadata of controlNet, ", 1)[1].splitlines()[1:]:
        param, key, kind, value = line.split(None, 3)
        read[(None if param == "[node]" else param, key)] = (kind, value)
    assert read.keys() == entries.keys()
    for param in params:
        kind, text = entries.get((param, "desc"), (None, ""))
        assert kind == "STRING" and len(text) > 20, param
        assert read[(param, "desc")] == (kind, text), param
    # Nothing for a parameter the node does not have; limits only on numbers.
    numeric = set(re.findall(r"^ +\d+  (\S+) +(?:int|float) ", listing, re.M))
    for (param, key), (kind, value) in entries.items():
        assert param is None or param in params, param
        if key in ("min", "max", "softmin", "softmax"):
            assert param in numeric and kind in ("INT", "FLOAT"), (param, key)
            assert read[(param, key)][0] == kind
            assert single(float(read[(param, key)][1])) == single(float(value)), (param, key)


def test_bundled_opencv_lies_beside_the_plug_in_and_is_found_through_origin(tmp_path):
    build = tmp_path / "build"
    run([CMAKE, "-S", str(SOURCE), "-B", str(build), "-DCONTROLNET_BUNDLE_OPENCV=ON",
         "-DCONTROLNET_MAYA_VERSIONS=2023",
         "-DCONTROLNET_BUILD_TESTS=OFF", "-DCONTROLNET_BUILD_BENCHMARKS=OFF",
         "-DCMAKE_BUILD_TYPE=Release"])
    run([CMAKE, "--build", str(build), "--target", "controlNet", "-j", "2"])
    prefix = tmp_path / "modules"
    install(build, prefix)

    plugin = prefix / PLUGIN
    files = layout(prefix)
    bundled = [f for f in files if f.startswith(MODULE + "arnold/libopencv_")]
    for name in ("core", "imgproc"):
        links = [f for f in bundled if f.startswith(MODULE + "arnold/libopencv_%s.so." % name)]
        assert len(links) == 2, bundled  # the soname link and the file it names
    assert set(files) - set(bundled) == {"controlNet.mod", PLUGIN, METADATA, *SCRIPTS}
    # One Maya version chosen: one block.
    assert (prefix / "controlNet.mod").read_text().splitlines() == module_file(2023)
    assert runpath(plugin) == "$ORIGIN"
    resolved = [line.split("=>")[1].split()[0]
                for line in run(["ldd", str(plugin)]).stdout.splitlines() if "libopencv_" in line]
    assert len(resolved) == 2
    assert all(pathlib.Path(path).parent == plugin.parent for path in resolved), resolved
    render_from(prefix, tmp_path / "out")
