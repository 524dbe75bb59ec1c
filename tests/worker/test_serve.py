"""serve's handling of the queue, on an engine that stands in for the models: each ticket run
once and closed with its outcome, a stopped job given back, a fault ending one job only, the
models freed when idle."""
import json
import os
import pathlib
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
for folder in ("python", "worker"):
    sys.path.insert(0, str(SOURCE / folder))
import controlnet_job  # noqa: E402
from controlnet_job import spool as spools  # noqa: E402
from controlnet_worker import serve  # noqa: E402


class Engine:
    """Writes a done record, or fails as the folder's name says."""

    def __init__(self):
        self.ran, self.freed = [], 0

    def run_job(self, folder, frame=None, progress=None, should_stop=None):
        self.ran.append((os.path.basename(folder), frame))
        name = os.path.basename(folder)
        if name == "raises":
            raise RuntimeError("a bug of ours")
        if name == "stops":
            raise KeyboardInterrupt
        if name == "bad":
            record = {"state": "failed", "reason": "controlNetModelId 'x': not found"}
        else:
            controlnet_job.write_atomic(os.path.join(folder, controlnet_job.image_file(frame)),
                                        b"picture")
            record = {"state": "done", "image": controlnet_job.image_file(frame)}
        controlnet_job.write_result(folder, frame, record)
        return record

    def release(self):
        self.freed += 1


def render_folder(root, name):
    folder = root / name
    folder.mkdir()
    (folder / "manifest.json").write_text(json.dumps({"job": {"enabled": True}}))
    return str(folder)


def test_each_ticket_runs_once_with_its_outcome(tmp_path):
    queue = spools.Spool(str(tmp_path / "spool"))
    for name in ("good", "bad", "raises", "later"):
        queue.submit(render_folder(tmp_path, name))
    engine, said = Engine(), []
    counts = serve.serve(queue.folder, engine, lambda: False, said.append, once=True, poll=0.01)
    assert counts == {"done": 2, "failed": 2, "stopped": 0}
    assert sorted(name for name, _ in engine.ran) == ["bad", "good", "later", "raises"]
    failed = {json.loads(p.read_text())["folder"]: json.loads(p.read_text())["reason"]
              for p in (tmp_path / "spool" / "failed").iterdir()}
    assert failed == {str(tmp_path / "bad"): "controlNetModelId 'x': not found",
                      str(tmp_path / "raises"): "RuntimeError: a bug of ours"}
    manifest = json.loads((tmp_path / "good" / "manifest.json").read_text())
    assert manifest["generation"]["state"] == "done"
    assert not os.listdir(tmp_path / "spool" / "claimed")
    assert not os.listdir(tmp_path / "spool" / "workers")  # left when done
    assert any("serve: %s done" % (tmp_path / "good") in line for line in said)


def test_a_stopped_job_waits_in_the_queue(tmp_path):
    queue = spools.Spool(str(tmp_path / "spool"))
    queue.submit(render_folder(tmp_path, "stops"))
    counts = serve.serve(queue.folder, Engine(), lambda: False, lambda text: None, once=True,
                         poll=0.01)
    assert counts["stopped"] == 1
    assert len(queue.pending()) == 1 and not os.listdir(tmp_path / "spool" / "claimed")


def test_an_idle_worker_frees_its_models_once(tmp_path):
    engine, polls = Engine(), []

    def stop():
        polls.append(1)
        return len(polls) > 40
    serve.serve(str(tmp_path / "spool"), engine, stop, lambda text: None, idle_free=0.0,
                poll=0.01)
    assert engine.freed == 1


def test_a_dead_writers_temporaries_are_removed(tmp_path):
    folder = render_folder(tmp_path, "good")
    generation = pathlib.Path(folder) / controlnet_job.GENERATION
    generation.mkdir()
    dead = 2 ** 22 + 12345  # above the kernel's largest pid
    (generation / (".generated.png.%d.0123abcd.tmp" % dead)).write_bytes(b"half")
    (generation / (".generated.png.%d.0123abcd.tmp" % os.getppid())).write_bytes(b"at work")
    queue = spools.Spool(str(tmp_path / "spool"))
    queue.submit(folder)
    serve.serve(queue.folder, Engine(), lambda: False, lambda text: None, once=True, poll=0.01)
    assert sorted(os.listdir(generation)) == [
        ".generated.png.%d.0123abcd.tmp" % os.getppid(), "generated.json", "generated.png"]


def test_serve_refuses_a_spool_turned_off(monkeypatch):
    monkeypatch.setenv(spools.SPOOL_VARIABLE, "off")
    args = type("Args", (), {"spool": None, "idle_free": 0, "once": True})()  # noqa
    said = []
    assert serve.main(args, Engine(), said.append) == 2
    assert "is off" in said[0]
