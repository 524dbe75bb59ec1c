"""A shot as a render farm renders it: chunks in separate standin-render processes writing into
one folder, racing, killed, retried, interrupted, out of disk space; and the assemble command.
Every case compares with one process rendering the whole shot."""
import hashlib
import io
import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest
from PIL import Image

from test_standin_render_cli import RENDER, SOURCE

PYTHON_DIR = SOURCE / "python"
PASSES = ("beauty", "normals", "depth", "canny", "openpose")
# The module's images from the driver's scene data, beside each frame's passes.
STANDARD = ("openpose_standard", "depth_normalized", "normals_standard")
SHOT = (1, 24)


def walk_scene(tmp):
    """The walk, small and with one sample a pixel: a chunk's time is mostly its files."""
    scene = json.loads((SOURCE / "examples" / "walk.json").read_text())
    scene["resolution"] = [96, 72]
    scene["aa_samples"] = 1
    path = tmp / "walk.json"
    path.write_text(json.dumps(scene))
    return str(path)


def start(scene, out, frames, *extra, threads=2):
    return subprocess.Popen([RENDER, scene, "--frames", frames, "--shot", "%d-%d" % SHOT,
                             "-o", str(out), "-q", "--threads", str(threads)] + list(extra),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def render(scene, out, frames, *extra):
    process = start(scene, out, frames, *extra)
    stdout, stderr = process.communicate(timeout=240)
    return process.returncode, stderr


def assemble(out, *extra):
    return subprocess.run([sys.executable, "-m", "controlnet_callbacks", "assemble", str(out)]
                          + list(extra), capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)))


def final_files(out):
    """Every file under a final name (temporaries and the lock file have dot names)."""
    for folder, dirs, names in os.walk(out):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in names:
            if not name.startswith("."):
                yield pathlib.Path(folder, name)


def torn(path):
    """Why the file under `path` is not whole, or None; a file that is not there yet is no
    fault (a final name appears once, whole, and never goes away)."""
    try:
        data = path.read_bytes()
    except FileNotFoundError:
        return None
    if not data:
        return "empty"
    try:
        if path.suffix == ".json":
            json.loads(data)
        else:
            with Image.open(io.BytesIO(data)) as image:
                for index in range(getattr(image, "n_frames", 1)):
                    image.seek(index)
                    image.load()
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error)
    return None


def assert_whole(out):
    faults = {str(p.relative_to(out)): torn(p) for p in final_files(out)}
    assert {k: v for k, v in faults.items() if v} == {}


def manifest_of(out):
    """The manifest without its timings."""
    manifest = json.loads((out / "manifest.json").read_text())
    for frame in manifest["frames"]:
        frame.pop("seconds")
    return manifest


def assert_same_shot(out, reference):
    """Byte-identical images, previews and strip, equal records and manifest (timings aside)."""
    names = sorted(str(p.relative_to(reference)) for p in final_files(reference))
    assert sorted(str(p.relative_to(out)) for p in final_files(out)) == names
    for name in names:
        if name.endswith(".json"):
            continue
        assert (out / name).read_bytes() == (reference / name).read_bytes(), name
    for number in range(SHOT[0], SHOT[1] + 1):
        records = [json.loads((folder / "frames" / ("%04d.json" % number)).read_text())
                   for folder in (out, reference)]
        for record in records:
            record.pop("seconds")
        assert records[0] == records[1], number
    assert manifest_of(out) == manifest_of(reference)


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    return walk_scene(tmp_path_factory.mktemp("scene"))


@pytest.fixture(scope="module")
def reference(scene, tmp_path_factory):
    """The whole shot in one process, and how long that took."""
    out = tmp_path_factory.mktemp("reference") / "walk"
    began = time.monotonic()
    status, stderr = render(scene, out, "%d-%d" % SHOT)
    assert status == 0, stderr
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["sequence"]["complete"] and manifest["missing"] == manifest["failed"] == []
    # Each frame names its scene, which an assembly holds every frame to.
    record = json.loads((out / "frames" / ("%04d.json" % SHOT[0])).read_text())
    digest = hashlib.sha256(pathlib.Path(scene).read_bytes()).hexdigest()
    assert record["scene"] == "sha256:" + digest
    for name in PASSES:
        with Image.open(out / (name + ".webp")) as preview:
            assert preview.n_frames == 24
    return out, time.monotonic() - began


def test_four_chunks_then_assemble_give_the_one_process_shot(scene, reference, tmp_path):
    out = tmp_path / "walk"
    chunks = [start(scene, out, "%d-%d" % (a, a + 5)) for a in (1, 7, 13, 19)]
    for chunk in chunks:
        _, stderr = chunk.communicate(timeout=240)
        assert chunk.returncode == 0, stderr
    done = assemble(out)
    assert done.returncode == 0, done.stderr
    assert "shot 1-24: 24 of 24 frames complete" in done.stdout
    assert_same_shot(out, reference[0])


def test_eight_racing_chunks_never_fail_and_no_reader_sees_a_torn_file(scene, reference,
                                                                       tmp_path):
    out = tmp_path / "walk"
    out.mkdir()
    reads, faults, running = [0], [], threading.Event()
    running.set()

    def poll():
        while running.is_set():
            for path in list(final_files(out)):
                why = torn(path)
                reads[0] += 1
                if why:
                    faults.append((str(path.relative_to(out)), why))

    reader = threading.Thread(target=poll)
    reader.start()
    try:
        chunks = [start(scene, out, "%d-%d" % (a, a + 2)) for a in range(1, 25, 3)]
        results = [(c.communicate(timeout=240)[1], c.returncode) for c in chunks]
    finally:
        running.clear()
        reader.join()
    assert [status for _, status in results] == [0] * 8, [err for err, _ in results]
    assert faults == []
    assert reads[0] > 200, "the reader ran the whole time"
    # The chunk that finished last saw the whole shot and assembled it.
    assert_same_shot(out, reference[0])


# Kill -9 at a moment within the one-process run time (fractions, jittered): into a new folder,
# and into one that already holds the whole shot (a re-render).
KILLS = [("new", 0.2), ("new", 0.5), ("new", 0.8), ("over", 0.3), ("over", 0.6), ("over", 0.9)]


@pytest.mark.parametrize("folder,moment", KILLS, ids=["%s-%g" % k for k in KILLS])
def test_kill_9_at_any_moment_leaves_only_whole_files_and_the_rerun_completes_the_shot(
        scene, reference, tmp_path, folder, moment):
    reference_out, seconds = reference
    out = tmp_path / "walk"
    if folder == "over":
        shutil.copytree(reference_out, out)
    process = start(scene, out, "%d-%d" % SHOT)
    time.sleep(seconds * moment * random.Random(moment).uniform(0.8, 1.2))
    process.kill()
    process.communicate(timeout=60)
    assert_whole(out)
    status, stderr = render(scene, out, "%d-%d" % SHOT)
    assert status == 0, stderr
    assert_same_shot(out, reference_out)


def test_a_retried_frame_replaces_that_frame_only_and_a_failed_pass_file_fails_it(
        scene, reference, tmp_path):
    reference_out = reference[0]
    out = tmp_path / "walk"
    shutil.copytree(reference_out, out)
    others = {p: os.stat(p).st_ino for p in final_files(out)
              if ".0009." not in p.name and p.name != "0009.json"
              and p.suffix != ".webp" and p.name not in ("manifest.json", "contact_strip.png")}
    status, stderr = render(scene, out, "9-9")
    assert status == 0, stderr
    assert {p: os.stat(p).st_ino for p in others} == others, "the other frames are not rewritten"
    assert_same_shot(out, reference_out)  # previews of 24 frames, all complete

    # A pass file that cannot be written: the frame fails, the rest and the previews stay.
    previews = {p.name: p.read_bytes() for p in out.glob("*.webp")}
    (out / "canny" / "canny.0009.png").unlink()
    (out / "canny" / "canny.0009.png").mkdir()
    status, stderr = render(scene, out, "9-9")
    assert status == 1
    assert "cannot write %s: Is a directory" % (out / "canny" / "canny.0009.png") in stderr
    manifest = json.loads((out / "manifest.json").read_text())
    assert (manifest["sequence"]["complete"], manifest["failed"], manifest["missing"]) == (
        False, [9], [])
    frame = manifest["frames"][8]
    assert not frame["complete"] and "Is a directory" in frame["errors"][0]
    assert all(f["complete"] for f in manifest["frames"] if f["frame"] != 9)
    assert {p.name: p.read_bytes() for p in out.glob("*.webp")} == previews
    done = assemble(out)
    assert done.returncode == 1 and "failed 9" in done.stdout, done.stdout


@pytest.mark.parametrize("sent,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)],
                         ids=["SIGINT", "SIGTERM"])
def test_a_signal_ends_the_shot_with_its_frame_in_progress_missing(scene, tmp_path, sent,
                                                                   status):
    out = tmp_path / "walk"
    # Sent once frame 2's buckets are being written: 2-pixel buckets, 1728 a frame, and a
    # --trace pipe that holds up the render when this test does not read it, so that the signal
    # lands well before the frame's last bucket.
    process = start(scene, out, "%d-%d" % SHOT, "--bucket-size", "2", "--trace", threads=1)
    opened = written = 0
    lines = []
    for line in process.stderr:
        lines.append(line)
        opened += line.startswith("[trace] driver_open")
        written += opened == 2 and line.startswith("[trace] write_bucket")
        if written == 10:
            break
    process.send_signal(sent)
    stderr = "".join(lines) + process.communicate(timeout=60)[1]
    assert process.returncode == status, stderr[-2000:]
    assert "stopped by %s: frame 2 abandoned; 22 frame(s) not rendered, from 3" % sent.name \
        in stderr
    assert_whole(out)
    manifest = json.loads((out / "manifest.json").read_text())
    assert sorted(p.name for p in (out / "frames").glob("*.json")) == ["0001.json"]
    assert (manifest["missing"], manifest["failed"]) == (list(range(2, 25)), [])
    assert not manifest["sequence"]["complete"] and manifest["previews"] == []
    assert sorted(p.name for p in out.glob("*/*.png")) == sorted(
        "%s.0001.png" % name for name in PASSES + STANDARD), "nothing of frame 2"


@pytest.mark.parametrize("sent,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)],
                         ids=["SIGINT", "SIGTERM"])
def test_a_signal_during_a_single_render_leaves_the_earlier_render_as_it_was(scene, tmp_path,
                                                                            sent, status):
    out = tmp_path / "walk"
    first = subprocess.run([RENDER, scene, "-o", str(out), "-q"], capture_output=True,
                           text=True, timeout=240)
    assert first.returncode == 0, first.stderr
    before = {str(p.relative_to(out)): p.read_bytes() for p in final_files(out)}
    assert "beauty.png" in before and "manifest.json" in before
    other = tmp_path / "other.json"  # another size: every file of it would differ
    other.write_text(json.dumps(dict(json.loads(pathlib.Path(scene).read_text()),
                                     resolution=[80, 60])))
    process = subprocess.Popen([RENDER, str(other), "-o", str(out), "-q", "--threads", "1",
                                "--bucket-size", "2", "--trace"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    for line in process.stderr:  # sent while its buckets are being written, as above
        lines.append(line)
        if sum(entry.startswith("[trace] write_bucket") for entry in lines) == 10:
            break
    process.send_signal(sent)
    stderr = "".join(lines) + process.communicate(timeout=60)[1]
    assert process.returncode == status, stderr[-2000:]
    assert "render_finished: the render is abandoned, nothing of it written" in stderr
    assert {str(p.relative_to(out)): p.read_bytes() for p in final_files(out)} == before


def test_skip_existing_renders_only_the_frames_not_complete(scene, reference, tmp_path):
    reference_out = reference[0]
    out = tmp_path / "walk"
    shutil.copytree(reference_out, out)
    for name in ("frames/0005.json", "depth/depth.0011.png"):
        (out / name).unlink()
    (out / "canny" / "canny.0017.png").write_bytes(b"\x89PNG")  # not the recorded size
    status, stderr = render(scene, out, "1-24", "--skip-existing", "--trace")
    assert status == 0, stderr
    opened = [line for line in stderr.splitlines() if line.startswith("[trace] driver_open")]
    assert len(opened) == 3, "frames 5, 11 and 17 only"
    assert_same_shot(out, reference_out)
    status, stderr = render(scene, out, "1-24", "--skip-existing", "--trace")
    assert status == 0 and "[trace] driver_open" not in stderr


@pytest.fixture
def small_disk(tmp_path):
    """A 512 KiB tmpfs (root only), unmounted afterwards."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    folder = tmp_path / "disk"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(folder)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.strip())
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


def fill(folder, leave):
    """Fills the disk of `folder` but for about `leave` bytes."""
    with open(folder / "filler", "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(b"\0" * 4096)
        except OSError:
            pass
    os.truncate(folder / "filler", max(0, os.path.getsize(folder / "filler") - leave))


def test_a_full_disk_leaves_no_empty_or_cut_file_and_earlier_files_intact(scene, small_disk):
    out = small_disk / "walk"
    status, stderr = render(scene, out, "1-4")
    assert status == 0, stderr
    earlier = {p: p.read_bytes() for p in final_files(out)}
    # Room for about one frame more: the re-render of 1-4 runs out of space part-way.
    fill(small_disk, 24 << 10)
    status, stderr = render(scene, out, "1-24")
    assert status == 1 and "No space left on device" in stderr
    assert_whole(out)
    assert {p: p.read_bytes() for p in earlier if p.suffix == ".png"} == {
        p: data for p, data in earlier.items() if p.suffix == ".png"}
    assert not [p for p in out.rglob(".*.tmp")], "no temporary is left behind"
    assert not json.loads((out / "manifest.json").read_text())["sequence"]["complete"]
