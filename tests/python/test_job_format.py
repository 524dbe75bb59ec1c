"""The job folder's format (controlnet_job): the job's schema, result records and what the
manifest makes of them, the spool's tickets under racing workers and dead ones; and a render
that hands its job over in an interpreter where torch cannot be imported."""
import json
import multiprocessing
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

SOURCE = pathlib.Path(os.environ.get("CONTROLNET_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
RENDER = os.environ.get("STANDIN_RENDER", "standin-render")
sys.path.insert(0, str(SOURCE / "python"))
import controlnet_job as jobs  # noqa: E402
from controlnet_job import spool as spools  # noqa: E402


def sound_job(**changes):
    job = {"version": jobs.FORMAT_VERSION, "enabled": True, "model": "m", "inpainting_model": None,
           "prompt": "p", "negative_prompt": "", "steps": 2, "guidance": 7.5, "eta": 0.0,
           "seed": 1, "color_space": "linear", "loras": [{"model": "l", "weight": 0.5}],
           "textual_inversion": None,
           "conditioning": [{"pass": "canny", "image": "canny.png", "model": "c", "factor": 1.0}],
           "warnings": [], "upscale": None, "alpha": {"mode": "none", "model": None},
           "normals_model": None, "depth_model": None, "face_model": None,
           "save": {"extension": "png"}}
    job.update(changes)
    return job


def job_folder(tmp_path, job=None):
    folder = tmp_path / "render"
    folder.mkdir()
    (folder / "canny.png").write_bytes(b"not really a png")
    (folder / "manifest.json").write_text(json.dumps({"job": job or sound_job()}))
    return folder


@pytest.mark.parametrize("changes, fault", [
    ({}, None),
    ({"steps": "25"}, "job.steps is '25', not int"),
    ({"guidance": True}, "job.guidance is True, not int or float"),
    ({"version": 99}, "format version is 99"),
    ({"conditioning": [{"pass": "canny", "image": "c.png", "model": "c"}]},
     "job.conditioning[0] has no 'factor'"),
    ({"loras": ["l"]}, "job.loras[0] is 'l', not an object"),
])
def test_a_job_is_checked_key_by_key(changes, fault):
    problems = jobs.check_job(sound_job(**changes))
    assert problems == [] if fault is None else any(fault in p for p in problems), problems


def test_read_job_names_the_file_and_the_fault(tmp_path):
    with pytest.raises(jobs.JobError, match="is not a folder"):
        jobs.read_job(str(tmp_path / "nothing"))
    with pytest.raises(jobs.JobError, match="manifest.json does not exist"):
        jobs.read_job(str(tmp_path))
    (tmp_path / "manifest.json").write_text("{ not json")
    with pytest.raises(jobs.JobError, match="is not JSON"):
        jobs.read_job(str(tmp_path))
    (tmp_path / "manifest.json").write_text(json.dumps({"sequence": {}, "job": sound_job()}))
    with pytest.raises(jobs.JobError, match="is a shot"):
        jobs.read_job(str(tmp_path))
    (tmp_path / "manifest.json").write_text(json.dumps({"job": sound_job(seed=1.5)}))
    with pytest.raises(jobs.JobError, match=r"manifest.json: job.seed is 1.5"):
        jobs.read_job(str(tmp_path))


def test_a_result_counts_only_for_the_files_it_was_made_from(tmp_path):
    folder = job_folder(tmp_path)
    job = jobs.read_job(str(folder))
    summary = lambda: jobs.generation_summary(str(folder), None, job)
    assert summary()["state"] == "pending"
    jobs.write_atomic(str(folder / jobs.image_file()), b"picture")
    jobs.write_result(str(folder), None, {"state": "done", "image": jobs.image_file()})
    assert summary() == {"state": "done", "record": jobs.result_file(), "image": jobs.image_file()}
    assert jobs.fold_generation(str(folder))["state"] == "done"
    assert json.loads((folder / "manifest.json").read_text())["generation"]["state"] == "done"
    # The folder copied without its files' times, or rendered again to the same bytes: the
    # picture is still of these files.
    copy = tmp_path / "copy"
    shutil.copytree(folder, copy, copy_function=shutil.copy)
    os.utime(copy / "canny.png", ns=(1, 1))
    assert jobs.generation_summary(str(copy), None, job)["state"] == "done"
    # The render again into the folder, to other bytes: the picture is of the files replaced.
    (folder / "canny.png").write_bytes(b"not really a png either")
    assert summary()["state"] == "pending"
    jobs.read_job(str(folder))
    jobs.write_result(str(folder), None, {"state": "done", "image": jobs.image_file()})
    os.unlink(folder / jobs.image_file())
    assert summary()["state"] == "failed" and "is gone" in summary()["reason"]
    (folder / jobs.result_file()).write_text("{ cut sho")
    assert summary()["state"] == "failed"
    with pytest.raises(ValueError, match="done or failed"):
        jobs.write_result(str(folder), None, {"state": "maybe"})


def test_shot_frames_and_names(tmp_path):
    (tmp_path / "frames").mkdir()
    for name in ("0002.json", "-003.json", "0010.json", ".0004.json.1.ab.tmp", "notes.txt"):
        (tmp_path / "frames" / name).write_text("{}")
    assert jobs.shot_frames(str(tmp_path)) == [-3, 2, 10]
    assert jobs.shot_frames(str(tmp_path / "none")) == []
    assert (jobs.image_file(7, "tga"), jobs.result_file(), jobs.latents_file(12)) == (
        "generation/generated.0007.tga", "generation/generated.json",
        "generation/latents.0012.safetensors")


def _claim_all(folder, out):
    queue = spools.Spool(folder)
    worker = spools.worker_id()
    taken = []
    while True:
        ticket = queue.claim(worker)
        if ticket is None:
            break
        taken.append(ticket.frame)
        queue.done(ticket)
    out.put(taken)


def test_racing_workers_take_each_ticket_once(tmp_path):
    queue = spools.Spool(str(tmp_path / "spool"))
    for frame in range(60):
        queue.submit(str(tmp_path / "shot"), frame)
    queue.submit(str(tmp_path / "shot"), 5)  # the same job again: still one ticket
    out = multiprocessing.get_context("fork").Queue()
    workers = [multiprocessing.get_context("fork").Process(
        target=_claim_all, args=(queue.folder, out)) for _ in range(4)]
    for worker in workers:
        worker.start()
    taken = [frame for _ in workers for frame in out.get(timeout=60)]
    for worker in workers:
        worker.join(timeout=60)
    assert sorted(taken) == list(range(60))
    assert len(os.listdir(os.path.join(queue.folder, "done"))) == 60


def test_a_dead_workers_claims_go_back_and_a_live_ones_stay(tmp_path):
    queue = spools.Spool(str(tmp_path / "spool"))
    queue.submit(str(tmp_path / "a"))
    queue.submit(str(tmp_path / "b"))
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    host = spools.worker_id().rsplit("-", 2)[0]
    gone, alive = "%s-%d-aaaaaa" % (host, dead.pid), spools.worker_id()
    queue.beat(gone)
    queue.beat(alive)
    first, second = queue.claim(gone), queue.claim(alive)
    assert queue.recover() == (1, 0)  # the dead one's, though its heartbeat is fresh
    again = queue.claim(alive)
    assert again.folder == first.folder and queue.claim(alive) is None
    assert queue.serving() and gone not in queue.serving(now=time.time() + 3600)
    # A worker stopped in a job gives it back; a newer ticket for it wins.
    queue.release(second)
    assert queue.claim(alive).folder == second.folder
    queue.release(again)
    assert len(queue.pending()) == 1


def test_a_job_that_every_worker_dies_in_fails_after_a_few(tmp_path):
    queue = spools.Spool(str(tmp_path / "spool"))
    queue.submit(str(tmp_path / "a"))
    host = spools.worker_id().rsplit("-", 2)[0]
    for crash in range(1, spools.MAX_CRASHES + 1):
        dead = subprocess.Popen([sys.executable, "-c", "pass"])
        dead.wait()
        ticket = queue.claim("%s-%d-aaaaaa" % (host, dead.pid))
        assert ticket.document.get("crashes", 0) == crash - 1
        last = crash == spools.MAX_CRASHES
        assert queue.recover() == ((0, 1) if last else (1, 0))
    assert queue.claim("w") is None
    failed = json.loads(next((tmp_path / "spool" / "failed").iterdir()).read_text())
    assert failed["crashes"] == spools.MAX_CRASHES and "3 workers ended" in failed["reason"]


def test_a_ticket_that_is_not_one_fails_with_its_reason(tmp_path):
    queue = spools.Spool(str(tmp_path / "spool"))
    queue.submit(str(tmp_path / "a"))
    pending = queue.pending()[0]
    pathlib.Path(pending).write_text("[1, 2]")
    assert queue.claim("w") is None
    failed = json.loads(next((tmp_path / "spool" / "failed").iterdir()).read_text())
    assert "cannot be read" in failed["reason"]


@pytest.mark.parametrize("value, expected", [
    (None, os.path.expanduser("~/.controlnet/spool")), ("off", None), ("", None),
    ("/srv/spool", "/srv/spool")])
def test_the_spool_the_environment_names(value, expected):
    environ = {} if value is None else {spools.SPOOL_VARIABLE: value}
    assert spools.spool_folder(environ) == expected


POISON = "raise ImportError('the renderer\\'s Python must never import %s')\n"


@pytest.mark.skipif(not os.path.exists(RENDER), reason="standin-render not built")
def test_a_render_hands_its_job_over_where_torch_cannot_be_imported(tmp_path):
    poison = tmp_path / "poison"
    for name in ("torch", "diffusers", "transformers"):
        (poison / name).mkdir(parents=True)
        (poison / name / "__init__.py").write_text(POISON % name)
    env = dict(os.environ, CONTROLNET_SPOOL=str(tmp_path / "spool"),
               PYTHONPATH=str(poison))
    out = tmp_path / "out"
    run = subprocess.run([RENDER, str(SOURCE / "examples" / "humanoid.json"), "-o", str(out), "-v",
                          "--python-path", str(poison)],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "generation: job queued in %s, where no worker serves yet" % (tmp_path / "spool") in (
        run.stdout + run.stderr)
    ticket, = (tmp_path / "spool" / "pending").iterdir()
    assert json.loads(ticket.read_text())["folder"] == str(out)
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["generation"]["state"] == "pending"
    assert jobs.read_job(str(out)) == manifest["job"]


@pytest.mark.skipif(not os.path.exists(RENDER), reason="standin-render not built")
def test_each_frame_of_a_shot_carries_its_own_job(tmp_path):
    out = tmp_path / "shot"
    run = subprocess.run([RENDER, str(SOURCE / "examples" / "walk.json"), "--frames", "3-4",
                          "-o", str(out)], env=dict(os.environ, CONTROLNET_SPOOL=str(
                              tmp_path / "spool")), capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert jobs.shot_frames(str(out)) == [3, 4]
    for frame in (3, 4):
        job = jobs.read_job(str(out), frame)
        for entry in job["conditioning"]:
            assert entry["image"].endswith(".%04d.png" % frame)
            assert (out / entry["image"]).is_file()
    assert len(list((tmp_path / "spool" / "pending").iterdir())) == 2
    manifest = json.loads((out / "manifest.json").read_text())
    assert (manifest["generation"]["pending"], manifest["generation"]["done"]) == (2, 0)
    # A worker folds one frame's result in; reading every frame again says the same.
    jobs.read_job(str(out), 4)
    jobs.write_atomic(str(out / jobs.image_file(4)), b"picture")
    jobs.write_result(str(out), 4, {"state": "done", "image": jobs.image_file(4)})
    one = jobs.fold_generation(str(out), 4)
    assert (one["pending"], one["done"], one["frames"][1]["state"]) == (1, 1, "done")
    assert jobs.fold_generation(str(out)) == one
    assert jobs.fold_generation(str(out), 9) == one  # a frame it does not list: all read


def test_the_format_package_loads_no_numpy():
    run = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, %r); "
                          "import controlnet_job, controlnet_job.spool; "
                          "print('numpy' in sys.modules)" % str(SOURCE / "python")],
                         capture_output=True, text=True, timeout=60)
    assert run.stdout.strip() == "False", run.stderr
