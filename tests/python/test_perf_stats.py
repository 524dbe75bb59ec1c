"""standin-render --stats, as bench/scaling_threads.py reads it: the counts agree with the
render, and the time inside the locked write-bucket calls fits inside the bucket phase."""
import importlib.util
import json
import os
import pathlib
import subprocess

import pytest

RENDER = os.environ.get("STANDIN_RENDER", "standin-render")
SOURCE = pathlib.Path(os.environ.get("CONTROLNET_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))

SCENE = {
    "resolution": [40, 24],
    "aa_samples": 1,
    "camera": {"position": [0, 1, 4], "look_at": [0, 1, 0]},
    "lights": [{"type": "directional", "direction": [0, -1, -1]}],
    "objects": [{"type": "sphere", "center": [0, 1, 0], "radius": 0.6}],
}


def scaling_script():
    module_spec = importlib.util.spec_from_file_location("scaling_threads",
                                                         SOURCE / "bench" / "scaling_threads.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def render_stats(tmp_path, *args):
    scene = tmp_path / "scene.json"
    scene.write_text(json.dumps(SCENE))
    done = subprocess.run([RENDER, str(scene), "--quiet", "--stats", "--bucket-size", "8",
                           "-o", str(tmp_path / "out"),
                           "--python-path", str(SOURCE / "bench" / "python" / "noop")] + list(args),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = [l for l in done.stdout.splitlines() if l.startswith("standin-render: stats:")]
    assert len(lines) == 1, done.stdout
    fields = dict(item.split("=") for item in lines[0].split(":", 2)[2].split())
    return fields, done.stdout


@pytest.mark.parametrize("threads", ["1", "3"])
def test_stats_count_every_write_and_fit_the_bucket_phase(tmp_path, threads):
    fields, stdout = render_stats(tmp_path, "--threads", threads)
    assert int(fields["threads"]) == int(threads)
    assert int(fields["buckets"]) == 15  # 40 x 24 in 8-pixel buckets
    assert int(fields["write_bucket_calls"]) == 15
    render_s, write_s = float(fields["render_s"]), float(fields["write_bucket_s"])
    assert 0.0 < write_s <= render_s  # the writes are locked: they cannot overlap
    # The share is printed to 4 places, the times to 6: allow what that rounding can move it.
    share = write_s / render_s
    rounding = 5e-5 + share * (5e-7 / write_s + 5e-7 / render_s)
    assert float(fields["write_share"]) == pytest.approx(share, abs=rounding)
    assert float(fields["close_s"]) >= 0.0
    assert scaling_script().parse_stats(stdout) == (write_s, render_s)


def test_declined_buckets_make_no_write_calls(tmp_path):
    fields, _ = render_stats(tmp_path, "--set", "use3DRenderAsInput=false")
    assert int(fields["buckets"]) == 15
    assert int(fields["write_bucket_calls"]) == 0
    assert float(fields["write_bucket_s"]) == 0.0
