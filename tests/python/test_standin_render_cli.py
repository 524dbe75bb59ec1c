"""standin-render from the outside: refused input, exit statuses, and the driver-method order."""
import json
import os
import pathlib
import re
import subprocess

import pytest

RENDER = os.environ.get("STANDIN_RENDER", "standin-render")
SOURCE = pathlib.Path(os.environ.get("CONTROLNET_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))

SMALL = {
    "resolution": [40, 24],
    "aa_samples": 1,
    "camera": {"position": [0, 1, 4], "look_at": [0, 1, 0]},
    "lights": [{"type": "directional", "direction": [0, -1, -1]}],
    "objects": [{"type": "sphere", "center": [0, 1, 0], "radius": 0.6},
                {"type": "plane", "point": [0, 0, 0], "normal": [0, 1, 0]}],
    "figures": [{"nodes": [{"name": "rig:Hips", "position": [0, 1, 0]},
                           {"name": "rig:Head", "parent": "rig:Hips", "position": [0, 1.5, 0]}]}],
    "driver": {"params": {"inputPass": "canny"}},
}


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    """Renders without -o write into the working directory: keep that a scratch folder."""
    monkeypatch.chdir(tmp_path)


def scene_file(tmp_path, scene=None, text=None):
    path = tmp_path / "scene.json"
    path.write_text(text if text is not None else json.dumps(scene or SMALL))
    return str(path)


def run(args, env=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([RENDER] + args, capture_output=True, text=True, timeout=120,
                          env=full_env)


def with_params(**params):
    scene = json.loads(json.dumps(SMALL))
    scene["driver"]["params"].update(params)
    return scene


BAD_REF = dict(SMALL, objects=[{"type": "sphere", "center": [0, 1, 0], "radius": -1}])

REFUSED = [
    ("broken JSON", None, '{"resolution": [40, 24]', [],
     r"error: .*scene\.json: not valid JSON: parse error at line 1"),
    ("bad field", BAD_REF, None, [],
     r"error: .*scene\.json: objects\[0\]\.radius: must be a number > 0\n"),
    ("bad scene parameter", with_params(inputPass="Canny"), None, [],
     r"error: .*scene\.json: driver\.params\.inputPass: enumeration 'inputPass' has no value "
     r"\"Canny\" \(choices: \"current_image\", \"normals\", \"depth\", \"canny\""),
    # What a JSON reader would take silently: the last of two keys, a NUL that
    # ends the text for C, a value of another kind turned into text.
    ("key given twice", None, json.dumps(SMALL)[:-1] + ', "resolution": [8, 8]}', [],
     r"error: .*scene\.json: resolution: is given more than once\n"),
    ("driver parameter given twice", None,
     json.dumps(SMALL).replace('{"inputPass": "canny"}', '{"seed": 1, "seed": 2}'), [],
     r"error: .*scene\.json: driver\.params\.seed: is given more than once\n"),
    ("NUL in a node name", dict(SMALL, figures=[{"nodes": [{"name": "rig:Hips\x00x",
                                                             "position": [0, 1, 0]}]}]), None, [],
     r"error: .*scene\.json: figures\[0\]\.nodes\[0\]\.name: must not hold a NUL character\n"),
    ("NUL in a driver parameter", with_params(prompt="a cat\x00 and a dog"), None, [],
     r"error: .*scene\.json: driver\.params\.prompt: must not hold a NUL character\n"),
    ("NUL in a field name", dict(SMALL, **{"_note\x00": 1}), None, [],
     r"error: .*scene\.json: _note\\u0000: a field name must not hold a NUL character\n"),
    ("number for a string parameter", with_params(prompt=5), None, [],
     r"error: .*scene\.json: driver\.params\.prompt: parameter 'prompt' needs a string, not a "
     r"number\n"),
    ("string for an integer parameter", with_params(seed="7"), None, [],
     r"error: .*scene\.json: driver\.params\.seed: parameter 'seed' needs a number, not a "
     r"string\n"),
    ("[r, g, b] for a float parameter", with_params(minDepth=[1, 2, 3]), None, [],
     r"error: .*scene\.json: driver\.params\.minDepth: parameter 'minDepth' needs a number, not "
     r"\[r, g, b\]\n"),
    ("flag for an enumeration", with_params(inputPass=True), None, [],
     r"error: .*scene\.json: driver\.params\.inputPass: parameter 'inputPass' needs one of its "
     r"texts or an index, not true or false\n"),
    ("float parameter past the float range", with_params(minDepth=1e300), None, [],
     r"error: .*scene\.json: driver\.params\.minDepth: parameter 'minDepth' needs a number, "
     r"not \"1e\+300\"\n"),
    ("unknown --set name", None, None, ["--set", "noSuchParam=1"],
     r"error: --set noSuchParam=1: node 'controlNetDriver' has no parameter 'noSuchParam'\n"),
    ("bad enumeration text", None, None, ["--set", "extraInputPass=OpenPose"],
     r"error: --set extraInputPass=OpenPose: enumeration 'extraInputPass' has no value \"OpenPose\""),
    ("enumeration index out of range", None, None, ["--set", "inputPass=7"],
     r"error: --set inputPass=7: enumeration 'inputPass' has no index 7"),
    ("bad value", None, None, ["--set", "houghThreshold=12abc"],
     r"error: --set houghThreshold=12abc: parameter 'houghThreshold' needs an integer, not \"12abc\""),
    ("no equals sign", None, None, ["--set", "seed"], r"error: --set seed: needs NAME=VALUE\n"),
    ("missing plug-in", None, None, ["--plugin", "/nonexistent/controlNet.so"],
     r"error: cannot load plug-in '/nonexistent/controlNet\.so': "),
    ("bad option value", None, None, ["--threads", "0"], r"--threads"),
]


@pytest.mark.parametrize("what,scene,text,args,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_refuses_bad_input_with_status_2_before_rendering(tmp_path, what, scene, text, args,
                                                          message):
    result = run([scene_file(tmp_path, scene, text), "--trace"] + args)
    assert result.returncode == 2, result.stderr
    assert re.search(message, result.stderr), result.stderr
    assert "[trace]" not in result.stderr, "nothing may render"
    assert result.stdout == ""


def test_takes_subnormal_and_underflowing_numbers(tmp_path):
    # 1e-40 is a subnormal float, 5e-324 a subnormal double that rounds to a
    # float 0: the nearest float either way, as 0.1 is. An index for an
    # enumeration is a number too.
    scene = with_params(minDepth=1e-40, jointRadius=5e-324, houghRho=1e-38, inputPass=3)
    result = run([scene_file(tmp_path, scene), "-q", "-o", str(tmp_path / "out")])
    assert result.returncode == 0, result.stderr


def test_threads_a_module_leaves_running_do_not_hold_up_the_exit(tmp_path):
    # A thread that never ends would keep the interpreter's finalisation
    # waiting: standin-render gives the module's threads a while, names those
    # left (not daemons, not those that ended) and exits with the render's status.
    lingering = SOURCE / "tests" / "fixtures" / "python" / "lingering"
    result = subprocess.run([RENDER, scene_file(tmp_path), "-q", "--python-path", str(lingering),
                             "-o", str(tmp_path / "out")],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ("standin-render: warning: Python thread(s) still running 2 s after "
                             "the render: lingering-worker; exiting without waiting for them\n")
    assert result.stdout == "render_finished: workers started\n", "Python's stdout is flushed"


def test_a_deeply_nested_scene_is_refused_with_its_path_in_little_memory(tmp_path):
    # 200,000 levels in 400 KB: refused where the 65th begins, long before
    # the document (or any path kept per level) could grow.
    depth = 200000
    scene = tmp_path / "deep.json"
    scene.write_text('{"objects": ' + "[" * depth + "]" * depth + "}")
    with open(tmp_path / "stderr", "w+") as err:
        child = subprocess.Popen([RENDER, str(scene)], stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        err.seek(0)
        message = err.read()
    assert os.waitstatus_to_exitcode(status) == 2, message
    assert message == ("standin-render: error: %s: objects%s: is nested more than 64 levels deep; "
                       "no scene needs that\n" % (scene, "[0]" * 63))
    assert usage.ru_maxrss < 100 * 1024, "%d KiB" % usage.ru_maxrss


def test_refuses_a_missing_scene_file(tmp_path):
    result = run([str(tmp_path / "none.json")])
    assert result.returncode == 2
    assert "none.json: cannot read the scene file: No such file or directory" in result.stderr


def trace_lines(stderr):
    return [line[len("[trace] "):] for line in stderr.splitlines() if line.startswith("[trace] ")]


def expected_buckets(min_x, min_y, max_x, max_y, size):
    return [(x, y, min(size, max_x - x + 1), min(size, max_y - y + 1))
            for y in range(min_y, max_y + 1, size) for x in range(min_x, max_x + 1, size)]


@pytest.mark.parametrize("extra", [[], ["--parallel-write"]], ids=["locked", "parallel-write"])
def test_calls_the_driver_methods_in_the_renderers_order(tmp_path, extra):
    scene = dict(SMALL, region=[3, 2, 36, 20])
    result = run([scene_file(tmp_path, scene), "--trace", "--threads", "3", "--bucket-size", "8",
                  "-o", str(tmp_path / "images")] + extra)
    assert result.returncode == 0, result.stderr
    lines = trace_lines(result.stderr)
    assert lines[:3] == ["node_initialize", "node_update",
                         "driver_open display=(0,0,39,23) data=(3,2,36,20) bucket_size=8"]
    assert lines[-2:] == ["driver_close", "node_finish"]

    calls_by_bucket = {}
    for line in lines[3:-2]:
        method, x, y, w, h = line.split()[:5]
        calls_by_bucket.setdefault((int(x), int(y), int(w), int(h)), []).append(method)
    buckets = expected_buckets(3, 2, 36, 20, 8)
    assert sorted(calls_by_bucket) == sorted(buckets), "every bucket of the data window, once"
    for bucket, calls in calls_by_bucket.items():
        assert calls == [
            "needs_bucket", "prepare_bucket", "process_bucket", "write_bucket"], bucket
    if not extra:  # one thread shows the order buckets are handed out in: scanlines
        ordered = run([scene_file(tmp_path, scene), "--trace", "--threads", "1", "--bucket-size", "8"])
        starts = [tuple(int(v) for v in line.split()[1:5])
                  for line in trace_lines(ordered.stderr) if line.startswith("needs_bucket")]
        assert starts == buckets

    summary = result.stdout.strip()
    assert summary.startswith("standin-render: 40x24 region (3,2)-(36,20), 15 buckets of 8 px "
                              "(0 declined by the driver) on 3 threads in ")
    assert summary.endswith("output folder %s" % (tmp_path / "images"))


def test_declined_buckets_are_neither_prepared_nor_written(tmp_path):
    result = run([scene_file(tmp_path), "--trace", "--set", "use3DRenderAsInput=false",
                  "--bucket-size", "16"])
    assert result.returncode == 0, result.stderr
    methods = [line.split()[0] for line in trace_lines(result.stderr)]
    assert methods == ["node_initialize", "node_update", "driver_open"] + ["needs_bucket"] * 6 + [
        "driver_close", "node_finish"]
    assert "(6 declined by the driver)" in result.stdout


def test_quiet_prints_nothing_and_default_output_folder_is_in_the_working_directory(tmp_path):
    result = run([scene_file(tmp_path), "--quiet"])
    assert (result.returncode, result.stdout) == (0, "")
    env = {"CONTROLNET_OUTPUT_DIR": ""}
    result = run([scene_file(tmp_path)], env=env)
    assert result.stdout.strip().endswith("output folder %s" % (tmp_path / "controlnet_output"))


def write_module(folder):
    folder.mkdir()
    (folder / "mtoa_callbacks.py").write_text("")
    return str(folder)


def test_a_users_module_comes_before_the_reference_one(tmp_path):
    first = write_module(tmp_path / "first")
    second = write_module(tmp_path / "second")
    scene = scene_file(tmp_path)
    found = r"mtoa_callbacks from (\S+)"
    result = run([scene, "-v"], env={"PYTHONPATH": ""})
    assert re.search(found, result.stderr).group(1) == str(SOURCE / "python" / "mtoa_callbacks.py")
    result = run([scene, "-v"], env={"PYTHONPATH": second})
    assert re.search(found, result.stderr).group(1) == second + "/mtoa_callbacks.py"
    result = run([scene, "-v", "--python-path", first], env={"PYTHONPATH": second})
    assert re.search(found, result.stderr).group(1) == first + "/mtoa_callbacks.py"


def test_no_callback_module_is_a_warning_and_the_render_completes(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    result = run([scene_file(tmp_path), "--trace"], env={"CONTROLNET_MODULE_DIR": str(empty),
                                                         "PYTHONPATH": ""})
    assert "warning: no module mtoa_callbacks on Python's path (reference module folder: %s)" % empty \
        in result.stderr
    assert trace_lines(result.stderr)[-1] == "node_finish"
    # The driver logs every failed hand-over, so the render ends with status 1.
    assert result.returncode == 1
    assert "the renderer log holds" in result.stderr
    assert "[quillor_disp] Error while sending image buffer(s) to python: Could not import module" \
        in result.stderr


def test_a_module_that_only_imports_arnold_reads_the_node_as_in_maya(tmp_path):
    module = SOURCE / "tests" / "fixtures" / "python" / "arnold_only"
    # The real package on PYTHONPATH must not be what standin-render imports.
    decoy = tmp_path / "decoy" / "arnold"
    decoy.mkdir(parents=True)
    (decoy / "__init__.py").write_text("raise ImportError('another renderer')\n")
    result = run([scene_file(tmp_path), "-q", "--python-path", str(module), "-o", "out",
                  "--set", "prompt=a 100% wooden cat", "--set", "seed=-12",
                  "--set", "inputPass=hough", "--set", "bgColor=0.25,0.5,1"],
                 env={"PYTHONPATH": str(decoy.parent)})
    assert result.returncode == 0, result.stderr
    read = json.loads((tmp_path / "out" / "settings.json").read_text())
    assert read == {"prompt": "a 100% wooden cat", "seed": -12, "inputPass": "hough",
                    "bgColor": [0.25, 0.5, 1.0]}


def test_an_unwritable_output_folder_ends_the_render_with_status_1_naming_the_files(tmp_path):
    blocked = tmp_path / "a_file"
    blocked.write_text("")
    result = run([scene_file(tmp_path), "-q", "-o", str(blocked)])
    assert result.returncode == 1, result.stderr
    # The images from the scene data are among them once the driver hands it to the module.
    assert re.search(r"\[mtoa_callbacks\] render_finished: cannot write beauty.png, normals.png, "
                     r"depth.png, canny.png, (openpose_standard.png, depth_normalized.png, normals_standard.png, "
                     r"openpose_keypoints.json, )?contact_sheet.png, manifest.json in %s: cannot "
                     r"make the folder: File exists" % re.escape(str(blocked)), result.stderr)
    # The module's own line, and the driver's at close: render_finished raised.
    assert ("[controlNet] The callback module raised in 1 call during this render; the first: "
            "controlnet_callbacks.writer.OutputError: cannot write beauty.png") in result.stderr
    assert "the renderer log holds 2 error line(s)" in result.stderr


FIXTURES = SOURCE / "tests" / "fixtures" / "python"
# SMALL in 8-pixel buckets, 5 x 3 of them, each with three outputs, and the
# Canny image at close.
SMALL_HAND_OVERS = 1 + 15 * 3 + 1 + 1


def test_a_module_that_raises_shows_each_kind_once_a_render_and_fails_the_render(tmp_path):
    result = run([scene_file(tmp_path), "-q", "--bucket-size", "8", "--renders", "2",
                  "--python-path", str(FIXTURES / "raising_always"), "-o", "out"])
    assert result.returncode == 1, result.stderr
    # Two kinds (render_setup's, then receive_bucket's; render_finished's is
    # render_setup's again) in each of the two renders, through sys.excepthook.
    assert result.stderr.count("Traceback (most recent call last)") == 4, result.stderr
    assert result.stderr.count("\nRuntimeError: not set up\n") == 2
    assert result.stderr.count("\nValueError: no room for this bucket\n") == 2
    line = ("ERROR   | [controlNet] The callback module raised in %d calls during this render; "
            "the first: RuntimeError: not set up\n" % SMALL_HAND_OVERS)
    assert result.stderr.count(line) == 2
    assert "the renderer log holds 2 error line(s)" in result.stderr


def test_a_module_with_a_syntax_error_logs_every_call_and_shows_one_traceback(tmp_path):
    result = run([scene_file(tmp_path), "-q", "--bucket-size", "8",
                  "--python-path", str(FIXTURES / "sweep_syntax_error"), "-o", "out"])
    assert result.returncode == 1, result.stderr
    failed = "Error while sending image buffer(s) to python: Could not import module\n"
    # As before: one line per hand-over, the Canny image's under the close tag.
    assert result.stderr.count("[quillor_disp] " + failed) == SMALL_HAND_OVERS - 1
    assert result.stderr.count("[controlNet] " + failed) == 1
    assert result.stderr.count("Traceback (most recent call last)") == 1, result.stderr
    assert result.stderr.count("SyntaxError: expected ':'") == 1
    assert "The callback module raised" not in result.stderr


def error_lines(stderr):
    return [line[len("ERROR   | "):] for line in stderr.splitlines()
            if line.startswith("ERROR   | ")]


# Every float parameter the driver reads, the pass that reads it, and what
# its line says after "<name> is <value>, not a finite number".
FLOAT_READS = [
    ("minDepth", "depth", "{}: the depth pass uses the default 10 instead"),
    ("maxDepth", "depth", "{}: the depth pass uses the default 0 instead"),
    ("jointRadius", "openpose", "{}: the skeleton is left out of the openpose image"),
    ("jointOpacity", "openpose", "{}: the skeleton is left out of the openpose image"),
    ("cannyThreshold1", "canny", "Could not make the canny image: {}"),
    ("cannyThreshold2", "canny", "Could not make the canny image: {}"),
    ("houghRho", "hough", "Could not make the hough image: {}"),
    ("houghTheta", "hough", "Could not make the hough image: {}"),
    ("houghMinLineLen", "hough", "Could not make the hough image: {}"),
    ("houghMaxLineGap", "hough", "Could not make the hough image: {}"),
]
NOT_FINITE = [(name, value, "inputPass=" + input_pass,
               line.format("%s is %s, not a finite number" % (name, value)))
              for name, input_pass, line in FLOAT_READS for value in ("nan", "inf", "-inf")]
NOT_FINITE.append(("bgColor", "nan,inf,-inf", "inputPass=depth",
                   "bgColor is nan, inf, -inf, not three finite numbers: the beauty and normals "
                   "passes use the default 0, 0, 0 instead"))


@pytest.mark.parametrize("name,value,input_pass,line", NOT_FINITE,
                         ids=["%s=%s" % (c[0], c[1]) for c in NOT_FINITE])
def test_a_float_parameter_that_is_not_finite_is_refused_with_one_error_line(
        tmp_path, name, value, input_pass, line):
    # 15 buckets, one line: said once a render, whatever reads it.
    result = run([scene_file(tmp_path), "-q", "--bucket-size", "8", "--set", input_pass,
                  "--set", "%s=%s" % (name, value), "--python-path", str(FIXTURES / "quiet"),
                  "-o", "out"])
    assert result.returncode == 1, result.stderr
    assert error_lines(result.stderr) == ["[controlNet] " + line], result.stderr


def test_streamed_settings_that_are_not_finite_encode_as_their_defaults(tmp_path):
    scene = scene_file(tmp_path)
    assert run([scene, "-q", "-o", "plain"]).returncode == 0
    result = run([scene, "-q", "-o", "refused", "--set", "minDepth=nan", "--set", "maxDepth=inf",
                  "--set", "bgColor=nan,inf,-inf"])
    assert len(error_lines(result.stderr)) == 3, result.stderr
    for image in ("beauty.png", "normals.png", "depth.png", "canny.png"):
        assert (tmp_path / "refused" / image).read_bytes() == \
            (tmp_path / "plain" / image).read_bytes(), image


def strict_json(path):
    """The file as a strict JSON reader takes it: NaN and Infinity refused."""

    def refuse(constant):
        raise ValueError("%s is not strict JSON (%s)" % (constant, path))

    return json.loads(path.read_text(), parse_constant=refuse)


# Every float parameter of the node, as the reference module reads them all.
FLOAT_PARAMS = ["guidance", "eta", "loraWeight", "extraLoraWeight", "controlNetFactor",
                "extraControlNetFactor", "minDepth", "maxDepth", "jointRadius", "jointOpacity",
                "cannyThreshold1", "cannyThreshold2", "houghRho", "houghTheta",
                "houghMinLineLen", "houghMaxLineGap"]
NOT_FINITE_LINE = "render_setup: %s is %s, not a finite number: written as null"
STEPS_LINE = "job: %s is %s, below 1: a generation takes at least one step"
NEGATIVE_LINE = "job: %s is %s, below 0: the generators take 0 or more"
# (--set values, whether the render is a single one (else one frame of a shot), the module's
# warnings about them).
MODULE_VALUES = [
    (["%s=%s" % (name, value)], False, [NOT_FINITE_LINE % (name, value)])
    for name in FLOAT_PARAMS for value in ("nan", "inf", "-inf")
] + [
    (["bgColor=nan,inf,-inf"], False,
     ["render_setup: bgColor is nan, inf, -inf, not three finite numbers: written as null"]),
    (["%s=nan" % name for name in FLOAT_PARAMS], True,
     [NOT_FINITE_LINE % (name, "nan") for name in FLOAT_PARAMS]),
    (["inferenceSteps=0", "guidance=-1"], False,
     [STEPS_LINE % ("inferenceSteps", 0), NEGATIVE_LINE % ("guidance", -1.0)]),
    (["inferenceSteps=-5", "controlNetFactor=-0.5", "multipleConditioning=true",
      "extraControlNetFactor=-2"], True,
     [STEPS_LINE % ("inferenceSteps", -5), NEGATIVE_LINE % ("controlNetFactor", -0.5),
      NEGATIVE_LINE % ("extraControlNetFactor", -2.0)]),
    (["upscaler=latent2x", "upscaleInferenceSteps=0"], False,
     [STEPS_LINE % ("upscaleInferenceSteps", 0)]),
    # The least a generation takes; an unused factor and the upscaler's steps without it.
    (["inferenceSteps=1", "guidance=0", "controlNetFactor=0", "extraControlNetFactor=-1",
      "upscaleInferenceSteps=0"], False, []),
]


@pytest.mark.parametrize("sets,single,warnings", MODULE_VALUES,
                         ids=[" ".join(row[0]) if len(row[0]) < 5 else "every float nan"
                              for row in MODULE_VALUES])
def test_the_reference_module_writes_strict_json_and_warns_of_values_no_job_takes(
        tmp_path, sets, single, warnings):
    args = [scene_file(tmp_path), "-q", "-o", "out"] + ([] if single else ["--frame", "1"])
    result = run(args + [arg for value in sets for arg in ("--set", value)])
    assert result.returncode in (0, 1) and "Traceback" not in result.stderr, result.stderr
    said = [line[len("WARNING | [mtoa_callbacks] "):] for line in result.stderr.splitlines()
            if line.startswith("WARNING | [mtoa_callbacks] ")
            and ("not a finite number" in line or "not three finite" in line or ", below " in line)]
    assert said == warnings, result.stderr
    # Every JSON file the render wrote (the forms too, when the Canny image could be made).
    out = tmp_path / "out"
    documents = {str(path.relative_to(out)): strict_json(path) for path in out.rglob("*.json")}
    # The keypoints come with the driver's scene data, where the scene has a skeleton.
    forms = ["comfyui_prompt.json", "txt2img_request.json", "openpose_keypoints.json"]
    if not single:
        forms = ["%s/%s.0001.json" % (name[:-5], name[:-5]) for name in forms]
    assert set(documents) - set(forms) == ({"manifest.json"} if single else
                                           {"manifest.json", "frames/0001.json"})
    manifest = documents["manifest.json"]
    assert single or manifest["sequence"]["complete"], manifest["frames"]
    settings = manifest["settings"]
    given = dict(value.split("=") for value in sets)
    for name, text in given.items():
        if "nan" in text or "inf" in text:
            assert settings[name] == ([None] * 3 if "," in text else None)
    if set(FLOAT_PARAMS) <= set(given):  # so no float of the node is missing from the list
        assert not any(isinstance(value, float) for value in settings.values())


def test_example_scenes_and_the_documented_one_are_valid(tmp_path):
    doc = (SOURCE / "standin" / "render" / "SCENE_FORMAT.md").read_text()
    scenes = {"SCENE_FORMAT.md": json.loads(doc.split("```json\n")[1].split("```")[0])}
    for name in ("humanoid.json", "humanoid_cm.json", "two_figures.json", "two_figures_hands.json",
                 "walk.json", "two_figures_pass.json"):
        scenes[name] = json.loads((SOURCE / "examples" / name).read_text())
    for name, scene in scenes.items():
        scene.pop("region", None)
        scene["resolution"] = [32, 24]  # only the parse and a quick pass matter here
        scene["aa_samples"] = 1
        result = run([scene_file(tmp_path, scene), "--quiet"])
        assert result.returncode == 0, (name, result.stderr)


RECORDING_MODULE = '''
import json, os
LOG = os.environ["RECORD_TO"]
def _write(entry):
    with open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\\n")
def render_setup(*args):
    _write(["render_setup"] + list(args))
def receive_bucket(serial, x, y, width, height, channels, kind, address):
    _write(["receive_bucket", serial, kind])
def render_finished():
    _write(["render_finished"])
'''


def test_one_node_lives_through_many_renders_and_each_is_whole(tmp_path):
    """--renders 2 --progressive: initialise once, then every pass a whole render of its own."""
    module_dir = tmp_path / "module"
    module_dir.mkdir()
    (module_dir / "mtoa_callbacks.py").write_text(RECORDING_MODULE)
    log = tmp_path / "calls.jsonl"
    scene = dict(SMALL, aa_samples=3)
    result = run([scene_file(tmp_path, scene), "--trace", "--renders", "2", "--progressive",
                  "--bucket-size", "16", "--threads", "2", "--python-path", str(module_dir)],
                 env={"RECORD_TO": str(log)})
    assert result.returncode == 0, result.stderr
    methods = [line.split()[0] for line in trace_lines(result.stderr)]
    assert methods[0] == "node_initialize" and methods[-1] == "node_finish"
    assert methods.count("node_initialize") == 1 and methods.count("node_finish") == 1
    assert methods.count("node_update") == methods.count("driver_open") == 6
    assert methods.count("driver_close") == 6
    # Passes of 1, 2 and 3 samples per pixel side, twice; one line each off a terminal.
    assert re.findall(r"pass \d/6 \(render (\d), aa_samples (\d)\)", result.stderr) == [
        ("1", "1"), ("1", "2"), ("1", "3"), ("2", "1"), ("2", "2"), ("2", "3")]
    assert "6 passes of 6 buckets" in result.stdout

    calls = [json.loads(line) for line in log.read_text().splitlines()]
    renders, current = [], None
    for call in calls:
        if call[0] == "render_setup":
            assert current is None, "a render began before the last one finished"
            current = []
        elif call[0] == "render_finished":
            renders.append(current)
            current = None
        else:
            current.append((call[1], call[2]))
    assert current is None and len(renders) == 6
    for handed in renders:
        serials = sorted(s for s, kind in handed if kind == 1)
        assert serials == list(range(6)), "every render restarts the serials"
        assert [kind for _, kind in handed if kind > 3] == [4], "one Canny image per render"


def test_the_images_come_from_the_last_render(tmp_path):
    """The reference module's images after a progressive session are the full-quality render's."""
    single, session = tmp_path / "single", tmp_path / "session"
    scene = scene_file(tmp_path, dict(SMALL, aa_samples=2))
    assert run([scene, "-o", str(single)]).returncode == 0
    result = run([scene, "-o", str(session), "--progressive", "--renders", "3"])
    assert result.returncode == 0, result.stderr
    for name in ("beauty.png", "normals.png", "depth.png", "canny.png"):
        assert (session / name).read_bytes() == (single / name).read_bytes(), name


PASS_MODULE = '''
import arnold, json, os
def render_setup(*args):
    options = arnold.AiNodeLookUpByName(None, "options")
    with open(os.environ["RECORD_TO"], "a") as f:
        f.write(json.dumps([arnold.AiNodeGetInt(options, "pass_index"),
                            arnold.AiNodeGetInt(options, "total_passes")]) + "\\n")
def receive_bucket(*args):
    pass
def render_finished():
    pass
'''


def test_the_options_say_which_pass_of_its_render_each_pass_is(tmp_path):
    """--progressive sets the options' pass_index and total_passes before every pass; the
    reference module writes the last pass of each render only."""
    module_dir = tmp_path / "module"
    module_dir.mkdir()
    (module_dir / "mtoa_callbacks.py").write_text(PASS_MODULE)
    scene = scene_file(tmp_path, dict(SMALL, aa_samples=3))
    for args, passes in ((["--renders", "2", "--progressive"], [[0, 3], [1, 3], [2, 3]] * 2),
                         (["--renders", "2"], [[0, 1], [0, 1]])):
        log = tmp_path / ("passes%d.jsonl" % len(passes))
        result = run([scene, "--python-path", str(module_dir)] + args,
                     env={"RECORD_TO": str(log)})
        assert result.returncode == 0, result.stderr
        assert [json.loads(line) for line in log.read_text().splitlines()] == passes

    out = tmp_path / "out"
    result = run([scene, "-v", "-o", str(out), "--progressive"])
    assert result.returncode == 0, result.stderr
    assert re.findall(r"render_finished: pass (\d) of (\d) refines the render; nothing is "
                      r"written", result.stderr + result.stdout) == [("1", "3"), ("2", "3")]
    assert json.loads((out / "manifest.json").read_text())["buckets_received"]["beauty"] == 1


def test_another_python3_first_on_path_is_not_taken_for_the_embedded_interpreter(tmp_path):
    """An installation that looks whole (a pyenv or conda one) whose python3 comes first on
    PATH: the embedded interpreter still loads the library it was built with, not that one's."""
    import sys
    version = "python%d.%d" % sys.version_info[:2]
    other = tmp_path / "other"
    (other / "bin").mkdir(parents=True)
    (other / "lib" / version).mkdir(parents=True)
    (other / "bin" / "python3").write_text("#!/bin/sh\nexit 1\n")
    (other / "bin" / "python3").chmod(0o755)
    (other / "lib" / version / "os.py").write_text("raise ImportError('the other installation')\n")
    done = run([scene_file(tmp_path), "-q", "-o", str(tmp_path / "out"),
                "--python-path", str(SOURCE / "python")],
               env={"PATH": "%s:%s" % (other / "bin", os.environ.get("PATH", ""))})
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "manifest.json").is_file()
