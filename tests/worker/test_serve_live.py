"""serve as an artist runs it: a real worker process on a spool, real renders handing their
jobs over, the tiny model set. The second render's job loads nothing; a worker killed in a job
leaves no file of it, and the next worker does the job, once."""
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

from job_helpers import SOURCE_DIR

STANDIN = os.environ.get("STANDIN_RENDER", os.path.join(SOURCE_DIR, "build", "standin-render"))


@pytest.fixture
def render(tiny, tmp_path):
    if not os.path.exists(STANDIN):
        pytest.skip("no standin-render (make build)")
    spool = tmp_path / "spool"

    def render(name, *settings, steps=2):
        folder = tmp_path / name
        command = [STANDIN, os.path.join(SOURCE_DIR, "examples", "humanoid.json"),
                   "-o", str(folder), "--set", "modelId=" + tiny["base"],
                   "--set", "controlNetModelId=" + tiny["controlnet"],
                   "--set", "multipleConditioning=false",
                   "--set", "inferenceSteps=%d" % steps]
        for setting in settings:
            command += ["--set", setting]
        subprocess.run(command, check=True, capture_output=True, timeout=120,
                       env=dict(os.environ, CONTROLNET_SPOOL=str(spool)))
        return folder

    render.spool = spool
    return render


def serve(spool, *flags):
    process = subprocess.Popen([sys.executable, "-m", "controlnet_worker", "serve", "--spool",
                                str(spool), *flags], stderr=subprocess.PIPE,
                               stdout=subprocess.DEVNULL)
    process.said = queue.Queue()

    def read():  # a thread, so that a worker saying nothing cannot hang the test
        for piece in iter(lambda: os.read(process.stderr.fileno(), 4096), b""):
            process.said.put(piece.decode("utf-8", "replace"))
        process.said.put(None)
    threading.Thread(target=read, daemon=True).start()
    return process


def read_until(process, text, seconds=180, whole_line=True):
    """serve's stderr from where the last call stopped up to the end of the line holding
    `text` (or just past `text`: tqdm's bars end in CR, not LF)."""
    deadline = time.monotonic() + seconds
    while True:
        seen = process.__dict__.setdefault("unread", "")
        at = seen.find(text)
        if at >= 0:
            end = seen.find("\n", at) if whole_line else at + len(text) - 1
            if end >= 0:
                process.unread = seen[end + 1:]
                return seen[:end + 1]
        try:
            piece = process.said.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            piece = None
        if piece is None:
            raise AssertionError("no %r from serve in:\n%s" % (text, seen[-3000:]))
        process.unread = seen + piece


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def test_the_second_render_loads_nothing(render):
    first = render("first", "inputPass=canny")
    worker = serve(render.spool)
    try:
        said = read_until(worker, "serve: %s done" % first)
        assert "(2 models loaded)" in said, said  # the base and its ControlNet
        second = render("second", "inputPass=canny", "seed=5", "prompt=another picture")
        said = read_until(worker, "serve: %s done" % second)
        assert "(0 models loaded)" in said, said
    finally:
        stop(worker)
    assert worker.returncode == 143
    for folder in (first, second):
        manifest = json.loads((folder / "manifest.json").read_text())
        assert manifest["generation"]["state"] == "done"
        assert (folder / manifest["generation"]["image"]).is_file()
    assert len(os.listdir(render.spool / "done")) == 2
    assert not os.listdir(render.spool / "workers")


def test_a_killed_worker_leaves_nothing_and_the_job_is_done_once(render):
    folder = render("shot", "inputPass=canny", steps=400)
    worker = serve(render.spool)
    try:
        read_until(worker, "| 3/401", whole_line=False)  # the job's bar: steps done
        worker.kill()
        worker.wait(timeout=60)
    finally:
        stop(worker)
    generation = folder / "generation"
    assert not generation.exists() or not [n for n in os.listdir(generation)
                                          if not n.startswith(".")]
    assert len(os.listdir(render.spool / "claimed")) == 1
    # The job again, on a worker that serves what waits and stops: made once, whole.
    manifest = json.loads((folder / "manifest.json").read_text())
    manifest["job"]["steps"] = 2  # the same ticket, a shorter job: the test need not wait
    (folder / "manifest.json").write_text(json.dumps(manifest))
    again = subprocess.run([sys.executable, "-m", "controlnet_worker", "serve", "--spool",
                            str(render.spool), "--once"], capture_output=True, text=True,
                           timeout=300)
    assert again.returncode == 0, again.stderr
    assert "back in the queue" in again.stderr and again.stderr.count(" done: ") == 1
    assert sorted(os.listdir(generation)) == ["generated.json", "generated.png"]
    assert (len(os.listdir(render.spool / "done")), os.listdir(render.spool / "claimed")) == (1, [])
    record = json.loads((generation / "generated.json").read_text())
    assert record["state"] == "done"
