"""A shot on Slurm (farm/): the chunk script's frames, the submit script's sbatch calls, and the
walk rendered by a job array on a one-node cluster started here on loopback, against the same
shot rendered in one process."""
import ctypes
import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import warnings

import pytest
from PIL import Image

RENDER = os.environ.get("STANDIN_RENDER", "standin-render")
SOURCE = pathlib.Path(os.environ.get("CONTROLNET_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
CHUNK = SOURCE / "farm" / "slurm_chunk.sh"
SUBMIT = SOURCE / "farm" / "slurm_submit.py"
PASSES = ("beauty", "normals", "depth", "canny", "openpose")
# Folder names a shell would act on: every path must reach its program as one argument.
HOSTILE = "shot 1; $(touch INJECTED) `touch INJECTED` 50%j"

# The interpreter the build found, which the assemble job runs unless told otherwise.
BUILD_PYTHON = str(pathlib.Path(os.path.abspath(RENDER)).parent / "python3")
# A python3 as a farm node's PATH may offer it: without numpy (no site packages).
NO_NUMPY_PYTHON = "#!/bin/sh\nexec %s -S \"$@\"\n" % shlex.quote(sys.executable)

ECHO_ARGS = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"


def script(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return str(path)


# ---- the chunk of an array task -----------------------------------------------------------

CHUNKS = [
    # first, last, chunk, task: the frames, or None for refused
    ("1", "24", "6", "0", "1-6"),
    ("1", "24", "6", "3", "19-24"),
    ("1", "10", "4", "2", "9-10"),  # the last chunk ends at the shot's end
    ("1001", "1001", "5", "0", "1001-1001"),
    ("-5", "-1", "2", "1", "-3--2"),
    ("1", "24", "6", "4", None),  # past the shot
    ("1", "24", "0", "0", None),
    ("1", "24", "6", "", None),  # not in an array task
    ("1", "24", "6", "010", None),  # would be octal
    ("1", "24", "6", "1+1", None),
    ("1", "24", "6", "a[$(touch INJECTED)]", None),  # arithmetic would run it
]


@pytest.mark.parametrize("first,last,chunk,task,frames", CHUNKS)
def test_an_array_task_renders_its_chunk_of_the_shot(tmp_path, first, last, chunk, task,
                                                     frames):
    standin = script(tmp_path / "standin", ECHO_ARGS)
    scene, output = str(tmp_path / HOSTILE / "walk.json"), str(tmp_path / HOSTILE)
    result = subprocess.run([str(CHUNK), standin, scene, first, last, chunk, output, "--threads",
                             "2"], capture_output=True, text=True, timeout=30, cwd=tmp_path,
                            env=dict(os.environ, SLURM_ARRAY_TASK_ID=task))
    assert not (tmp_path / "INJECTED").exists()
    if frames is None:
        assert result.returncode == 2, result.stdout
        assert "slurm_chunk: " in result.stderr
        assert "--frames" not in result.stdout, "nothing rendered"
        return
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "slurm_chunk: task %s: frames %s of the shot %s-%s" % (
        task, frames, first, last)
    assert lines[1:] == [scene, "--frames", frames, "--shot", "%s-%s" % (first, last),
                         "-o", output, "--threads", "2"]


# ---- the submit script's sbatch calls -----------------------------------------------------

FAKE_SBATCH = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["SBATCH_CALLS"], "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
with open(os.environ["SBATCH_CALLS"]) as f:
    call = len(f.readlines())
answer = os.environ["SBATCH_ANSWERS"].split(",")[call - 1]
if answer == "fail":
    sys.exit("sbatch: error: Batch job submission failed: Invalid partition name specified")
print(answer)
"""

SUBMITTED = [
    # what, more options, sbatch's answers, exit status, said, the array
    ("all three", ["--gres", "gpu:1", "--generate-chunk", "12"], "41,42;cluster,43", 0,
     ["render job 41", "assemble job 42: after every task of job 41",
      "generate job 43: after every task of job 41"], "0-3"),
    ("a retry", ["--tasks", "1,3", "--max-running", "1"], "41,42,43", 0, ["render job 41"],
     "1,3%1"),
    ("no generation", ["--generate", "off"], "41,42", 0, ["assemble job 42"], "0-3"),
    ("generation refused", [], "41,42,fail", 1,
     ["assemble job 42", "the shot renders without its generation; generate by hand"], "0-3"),
    ("render refused", [], "fail", 1, ["sbatch failed (status 1): sbatch: error: Batch job"],
     "0-3"),
    ("assemble refused", [], "41,fail", 1,
     ["render job 41", "the chunks run without it; assemble by hand afterwards: PYTHONPATH="],
     "0-3"),
    ("no such task", ["--tasks", "2-4"], "", 2, ["--tasks 2-4: the shot has tasks 0-3"], None),
]


@pytest.mark.parametrize("what,options,answers,status,says,array", SUBMITTED,
                         ids=[c[0] for c in SUBMITTED])
def test_a_shot_is_an_array_of_chunks_and_a_job_after_it(tmp_path, what, options, answers,
                                                        status, says, array):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    script(bin_dir / "sbatch", FAKE_SBATCH)
    folder = tmp_path / HOSTILE
    folder.mkdir()
    scene = folder / "walk.json"
    scene.write_text("{}")
    calls = tmp_path / "calls.jsonl"
    calls.touch()
    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]),
               SBATCH_CALLS=str(calls), SBATCH_ANSWERS=answers)
    result = subprocess.run(
        [sys.executable, str(SUBMIT), str(scene), "--frames", "1-24", "--chunk", "7", "-o",
         str(folder / "out"), "--standin", RENDER, "--sbatch-arg=--partition=render"] + options +
        ["--", "--threads", "2"], capture_output=True, text=True, timeout=60, env=env,
        cwd=tmp_path)
    assert result.returncode == status, result.stderr
    for text in says:
        assert text in result.stdout + result.stderr
    assert not (tmp_path / "INJECTED").exists()
    made = [json.loads(line) for line in calls.read_text().splitlines()]
    if array is None:
        assert made == []
        return
    logs = str(folder / "out" / "slurm-logs").replace("%", "%%")
    assert made[0] == [
        "--parsable", "--job-name=walk-render", "--array=" + array,
        "--output=%s/render_%%A_%%a.log" % logs, "--partition=render", str(CHUNK),
        os.path.abspath(RENDER), str(scene), "1", "24", "7", str(folder / "out"),
        "--threads", "2"]
    if what == "render refused":
        assert len(made) == 1
        return
    assert made[1] == [
        "--parsable", "--job-name=walk-assemble", "--dependency=afterok:41",
        "--kill-on-invalid-dep=yes", "--output=%s/assemble_%%j.log" % logs,
        "--partition=render", str(SOURCE / "farm" / "slurm_assemble.sh"), BUILD_PYTHON,
        str(SOURCE / "python"), str(folder / "out"), "1-24"]
    if what in ("no generation", "assemble refused"):
        assert len(made) == 2
        return
    gpu, chunk, tasks = (["--gres=gpu:1"], "12", "0-1") if what == "all three" else ([], "7", "0-3")
    assert made[2] == [
        "--parsable", "--job-name=walk-generate", "--array=" + tasks, "--dependency=afterok:41",
        "--kill-on-invalid-dep=yes", "--output=%s/generate_%%A_%%a.log" % logs,
        "--partition=render"] + gpu + [
        str(SOURCE / "farm" / "slurm_generate.sh"),
        str(SOURCE / ".generate-env" / "bin" / "python"), str(folder / "out"), "1-24", chunk]


@pytest.mark.parametrize("driver, render_args, asks", [
    ({}, [], True),
    ({"params": {"enableInference": False}}, [], False),
    ({"params": {"enableInference": False}}, ["--set", "enableInference=true"], True),
    ({}, ["--threads", "2", "--set=enableInference=0"], False),
])
def test_the_generation_array_follows_the_nodes_enable_inference(tmp_path, driver, render_args,
                                                                   asks):
    sys.path.insert(0, str(SOURCE / "farm"))
    import slurm_submit
    scene = tmp_path / "scene.json"
    scene.write_text(json.dumps({"driver": driver}))
    assert slurm_submit.asks_for_generation(str(scene), render_args) is asks


# ---- a one-node cluster on loopback ------------------------------------------------------

ENDED = {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "PREEMPTED", "BOOT_FAIL",
         "DEADLINE", "OUT_OF_MEMORY"}


def free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def as_localhost():
    """Gives this process a host name of its own, "localhost" (in a UTS namespace); False when
    it cannot (no CAP_SYS_ADMIN)."""
    libc = ctypes.CDLL(None, use_errno=True)
    return (libc.unshare(0x04000000) == 0 and  # CLONE_NEWUTS
            libc.sethostname(b"localhost", len(b"localhost")) == 0)


def resolved_host_name():
    try:
        return socket.gethostbyname(socket.gethostname())
    except OSError:
        return None


def loopback_address():
    """The address the daemons listen on, with NoInAddrAny: the one the machine's name resolves
    to. When that is no loopback address, the daemons (started from this process) see the name
    "localhost" instead; failing that, they listen on every address (all their traffic still
    goes to 127.0.0.1, and the test says so): None."""
    address = resolved_host_name()
    if not (address or "").startswith("127.") and as_localhost():
        address = resolved_host_name()
    if (address or "").startswith("127."):
        return address
    warnings.warn("the host name resolves to %s, not to a loopback address, and cannot be "
                  "changed here: the Slurm daemons listen on every address" % address)
    return None


def die_with_parent():
    # Should the test itself be killed, no daemon outlives it.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def listening_addresses(port):
    """The local addresses of the TCP sockets listening on `port`, from /proc/net/tcp{,6}, as
    there ("0100007F" is 127.0.0.1)."""
    found = []
    for name in ("tcp", "tcp6"):
        try:
            lines = pathlib.Path("/proc/net", name).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            local, state = line.split()[1], line.split()[3]
            address, hex_port = local.split(":")
            if state == "0A" and int(hex_port, 16) == port:
                found.append(address)
    return found


class Cluster:
    """munged, slurmctld and slurmd as root, everything in `folder`, stopped by PID."""

    def __init__(self, folder, commands):
        self.folder = folder
        self.commands = commands
        self.daemons = []
        self.jobs = []
        self.env = dict(os.environ, SLURM_CONF=str(folder / "slurm.conf"))

    def path(self, name):
        return str(self.folder / name)

    def start(self, deadline):
        listen = loopback_address()
        self.listen_all = listen is None
        self.address = listen or "127.0.0.1"
        self.host = socket.gethostname().split(".")[0]
        for d in ("munge", "state", "spool", "log"):
            (self.folder / d).mkdir(mode=0o700)
        key = os.open(self.path("munge/munge.key"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400)
        try:
            os.write(key, os.urandom(1024))
        finally:
            os.close(key)
        munge_socket = self.path("munge/munge.socket")
        # The node as slurmd sees it (CPUs, sockets, cores, memory): a node configured with more
        # than it has would be drained.
        found = subprocess.run([self.commands["slurmd"], "-C"], capture_output=True, text=True,
                               timeout=30).stdout.split("\n")[0].split()
        hardware = " ".join(w for w in found if re.match(
            r"(CPUs|Boards|SocketsPerBoard|CoresPerSocket|ThreadsPerCore|RealMemory)=\d+$", w))
        assert "CPUs=" in hardware, "slurmd -C: %s" % found
        self.ports = free_port(self.address), free_port(self.address)
        (self.folder / "slurm.conf").write_text("\n".join([
            "ClusterName=controlnet-farm-test",
            "SlurmctldHost=%s(%s)" % (self.host, self.address),
            "SlurmctldPort=%d" % self.ports[0],
            "SlurmdPort=%d" % self.ports[1],
        ] + (["CommunicationParameters=NoCtldInAddrAny,NoInAddrAny"]
             if listen else []) + [
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=" + munge_socket,
            "StateSaveLocation=" + self.path("state"),
            "SlurmdSpoolDir=" + self.path("spool"),
            "SlurmctldPidFile=" + self.path("slurmctld.pid"),
            "SlurmdPidFile=" + self.path("slurmd.pid"),
            "SlurmctldLogFile=" + self.path("log/slurmctld.log"),
            "SlurmdLogFile=" + self.path("log/slurmd.log"),
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_CPU",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "JobCompType=jobcomp/none",
            "MpiDefault=none",
            "ReturnToService=2",
            "NodeName=%s NodeAddr=%s %s State=UNKNOWN" % (self.host, self.address, hardware),
            "PartitionName=farm Nodes=%s Default=YES MaxTime=INFINITE State=UP" % self.host,
        ]) + "\n")
        conf = self.path("slurm.conf")
        self.daemon("munged", "--foreground", "--force", "--key-file",
                    self.path("munge/munge.key"), "--socket", munge_socket,
                    "--pid-file", self.path("munge/munged.pid"),
                    "--log-file", self.path("log/munged.log"),
                    "--seed-file", self.path("munge/munged.seed"), "--origin", self.address)
        self.wait(deadline, "munged's socket", lambda: os.path.exists(munge_socket))
        self.daemon("slurmctld", "-D", "-f", conf)
        self.daemon("slurmd", "-D", "-f", conf)
        self.wait(deadline, "the node to be idle",
                  lambda: "State=IDLE" in self.scontrol("show", "node", self.host))

    def daemon(self, name, *args):
        log = open(self.path("log/%s.out" % name), "w")
        with log:
            self.daemons.append(subprocess.Popen(
                [self.commands[name]] + list(args), env=self.env, stdin=subprocess.DEVNULL,
                stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent))

    def wait(self, deadline, what, ready):
        while not ready():
            for daemon in self.daemons:
                assert daemon.poll() is None, "%s ended (status %s) while waiting for %s\n%s" % (
                    daemon.args[0], daemon.returncode, what, self.logs())
            assert time.monotonic() < deadline, "timed out waiting for %s\n%s" % (
                what, self.logs())
            time.sleep(0.1)

    def scontrol(self, *args):
        result = subprocess.run([self.commands["scontrol"], "-o"] + list(args), env=self.env,
                                capture_output=True, text=True, timeout=30)
        return result.stdout

    def job_states(self, job):
        """{task or job id: (JobState, ExitCode)} of job `job` (an array: one per task)."""
        states = {}
        for line in self.scontrol("show", "job", job).splitlines():
            fields = dict(re.findall(r"(\w+)=(\S*)", line))
            if "JobState" in fields:
                states[fields.get("ArrayTaskId", fields["JobId"])] = (fields["JobState"],
                                                                      fields.get("ExitCode"))
        return states

    def logs(self):
        text = []
        for path in sorted((self.folder / "log").iterdir()):
            text.append("---- %s\n%s" % (path.name, path.read_text(errors="replace")[-3000:]))
        return "\n".join(text)

    def stop(self):
        try:
            for job in self.jobs:
                if any(s not in ENDED for s, _ in self.job_states(job).values()):
                    subprocess.run([self.commands["scancel"], job], env=self.env, timeout=30)
        except (OSError, subprocess.SubprocessError):
            pass  # the daemons go all the same
        for daemon in reversed(self.daemons):
            if daemon.poll() is None:
                daemon.send_signal(signal.SIGTERM)
                try:
                    daemon.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    daemon.kill()
                    daemon.wait(timeout=15)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("the one-node Slurm cluster runs its daemons as root; not root here")
    names = ("munged", "slurmctld", "slurmd", "sbatch", "scontrol", "scancel")
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    commands = {name: shutil.which(name, path=path) for name in names}
    missing = [name for name, found in commands.items() if found is None]
    if missing:
        pytest.skip("no %s: Debian's slurm-wlm and munge are not installed "
                    "(scripts/install-deps.sh installs them as root)" % ", ".join(missing))
    folder = tmp_path_factory.mktemp("slurm")
    folder.chmod(0o700)
    running = Cluster(folder, commands)
    try:
        running.start(time.monotonic() + 45)
        yield running
    finally:
        running.stop()


def small_walk(folder):
    """The walk, smaller and with one sample a pixel: the same shot, a tenth of the work."""
    scene = json.loads((SOURCE / "examples" / "walk.json").read_text())
    scene["resolution"] = [256, 192]
    scene["aa_samples"] = 1
    folder.mkdir(parents=True)
    path = folder / "walk.json"
    path.write_text(json.dumps(scene))
    return path


def without_timings(value):
    if isinstance(value, dict):
        return {k: without_timings(v) for k, v in value.items() if k != "seconds"}
    if isinstance(value, list):
        return [without_timings(v) for v in value]
    return value


def files(folder):
    return {str(p.relative_to(folder)): p for p in folder.rglob("*")
            if p.is_file() and p.relative_to(folder).parts[0] != "slurm-logs"}


RENDER_OPTIONS = ["--quiet", "--threads", "2"]


def test_a_shot_on_the_cluster_in_four_tasks_and_an_assemble_job_is_the_one_process_render(
        cluster, tmp_path):
    deadline = time.monotonic() + 120
    # Nothing the daemons listen on is reachable from outside the machine.
    if not cluster.listen_all:
        for port in cluster.ports:
            assert listening_addresses(port) == [
                "%08X" % struct.unpack("<I", socket.inet_aton(cluster.address))], port

    scene = small_walk(tmp_path / HOSTILE)
    farm = tmp_path / ("farm " + HOSTILE)
    # The submit script and every job see a PATH whose python3 has no numpy: the defaults
    # must not depend on it.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    script(bin_dir / "python3", NO_NUMPY_PYTHON)
    env = dict(cluster.env, PATH="%s:%s" % (bin_dir, cluster.env["PATH"]))
    assert subprocess.run(["python3", "-c", "import numpy"], env=env,
                          capture_output=True).returncode != 0
    submitted = subprocess.run(
        [str(SUBMIT), str(scene), "--frames", "1-24", "--chunk", "6", "-o", str(farm),
         "--standin", RENDER, "--generate", "off", "--"] + RENDER_OPTIONS,
        capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path)
    assert submitted.returncode == 0, submitted.stderr + cluster.logs()
    render_job = re.search(r"render job (\d+): frames 1-24 in 4 chunks of 6 \(array 0-3\)",
                           submitted.stdout).group(1)
    assemble_job = re.search(r"assemble job (\d+): after every task of job %s succeeded" %
                             render_job, submitted.stdout).group(1)
    cluster.jobs += [render_job, assemble_job]

    # The one-process render while the farm renders.
    reference = tmp_path / "one process"
    one = subprocess.run([RENDER, str(scene), "--frames", "1-24", "-o", str(reference)] +
                         RENDER_OPTIONS, capture_output=True, text=True, timeout=120)
    assert one.returncode == 0, one.stderr

    def job_logs():
        return "\n".join("---- %s\n%s" % (p.name, p.read_text(errors="replace")[-3000:])
                         for p in sorted((farm / "slurm-logs").glob("*.log")))

    cluster.wait(deadline, "the assemble job to end", lambda: all(
        state in ENDED for state, _ in cluster.job_states(assemble_job).values()))
    tasks = cluster.job_states(render_job)
    assert tasks == {str(t): ("COMPLETED", "0:0") for t in range(4)}, job_logs()
    assert cluster.job_states(assemble_job) == {assemble_job: ("COMPLETED", "0:0")}, job_logs()
    assert not list(tmp_path.rglob("INJECTED"))

    # Every image byte for byte, every record and the manifest but for timings.
    on_farm, at_once = files(farm), files(reference)
    assert sorted(on_farm) == sorted(at_once)
    for name, path in at_once.items():
        if name.endswith(".json"):
            assert without_timings(json.loads(on_farm[name].read_text())) == \
                without_timings(json.loads(path.read_text())), name
        else:
            assert on_farm[name].read_bytes() == path.read_bytes(), name
    manifest = json.loads((farm / "manifest.json").read_text())
    assert manifest["sequence"]["complete"] is True
    assert [f["frame"] for f in manifest["frames"]] == list(range(1, 25))
    for name in PASSES:
        with Image.open(farm / (name + ".webp")) as preview:
            assert preview.n_frames == 24, name


FAILS_ON_7_12 = """#!/bin/sh
# The renderer, but frames 7-12 fail until %(fixed)s exists.
case " $* " in *" --frames 7-12 "*)
  if [ ! -e %(fixed)s ]; then echo "frames 7-12 fail" >&2; exit 1; fi ;;
esac
exec %(render)s "$@"
"""


def test_a_failed_chunk_on_the_cluster_cancels_the_assemble_job_and_its_retry_completes_the_shot(
        cluster, tmp_path):
    deadline = time.monotonic() + 90
    scene = small_walk(tmp_path / "shot")
    fixed = tmp_path / "fixed"
    standin = script(tmp_path / "standin", FAILS_ON_7_12 % {
        "fixed": shlex.quote(str(fixed)), "render": shlex.quote(os.path.abspath(RENDER))})
    out = tmp_path / "out"

    def submit(*options):
        submitted = subprocess.run(
            [sys.executable, str(SUBMIT), str(scene), "--generate", "off", "--frames", "1-24",
             "--chunk", "6", "-o",
             str(out), "--standin", standin, "--python", sys.executable] + list(options) +
            ["--"] + RENDER_OPTIONS, capture_output=True, text=True, timeout=60,
            env=cluster.env, cwd=tmp_path)
        assert submitted.returncode == 0, submitted.stderr
        jobs = re.findall(r"(?:render|assemble) job (\d+)", submitted.stdout)
        cluster.jobs += jobs
        # Not left pending for ever on a dependency that can no longer be met.
        cluster.wait(deadline, "the assemble job to end", lambda: all(
            state in ENDED for state, _ in cluster.job_states(jobs[1]).values()))
        return [cluster.job_states(job) for job in jobs]

    render, assemble = submit()
    assert render == {"0": ("COMPLETED", "0:0"), "1": ("FAILED", "1:0"),
                      "2": ("COMPLETED", "0:0"), "3": ("COMPLETED", "0:0")}
    assert list(assemble.values()) == [("CANCELLED", "0:0")]
    assert "frames 7-12 fail" in "".join(p.read_text() for p in (out / "slurm-logs").iterdir())
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["sequence"]["complete"] is False
    assert manifest["missing"] == [7, 8, 9, 10, 11, 12]

    fixed.touch()
    render, assemble = submit("--tasks", "1")
    assert list(render.values()) == [("COMPLETED", "0:0")]
    assert list(assemble.values()) == [("COMPLETED", "0:0")]
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["sequence"]["complete"] is True
    assert [f["frame"] for f in manifest["frames"] if f["complete"]] == list(range(1, 25))
    for name in PASSES:
        with Image.open(out / (name + ".webp")) as preview:
            assert preview.n_frames == 24, name


GENERATE_PYTHON = os.environ.get("GENERATE_PYTHON", str(SOURCE / ".generate-env" / "bin" /
                                                        "python"))


def test_a_shot_on_the_cluster_is_generated_by_an_array_after_its_render(cluster, tmp_path):
    if not os.path.exists(GENERATE_PYTHON):
        pytest.skip("no generation environment (make generate-env)")
    env = dict(cluster.env, HF_HUB_OFFLINE="1", OMP_NUM_THREADS="2")
    tiny = tmp_path / "tiny"
    subprocess.run([GENERATE_PYTHON, "-m", "controlnet_worker", "tiny-models", str(tiny)],
                   check=True, capture_output=True, timeout=120, env=env)
    scene = small_walk(tmp_path / "scene")
    farm = tmp_path / ("generated " + HOSTILE)
    submitted = subprocess.run(
        [str(SUBMIT), str(scene), "--frames", "1-4", "--chunk", "2", "-o", str(farm),
         "--standin", RENDER, "--worker-python", GENERATE_PYTHON, "--generate-chunk", "3",
         "--", "--quiet", "--threads", "2", "--set", "modelId=%s" % (tiny / "base"),
         "--set", "controlNetModelId=%s" % (tiny / "controlnet-a"),
         "--set", "multipleConditioning=false", "--set", "inferenceSteps=2"],
        capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path)
    assert submitted.returncode == 0, submitted.stderr + cluster.logs()
    generate_job = re.search(r"generate job (\d+)", submitted.stdout).group(1)
    cluster.jobs += re.findall(r"job (\d+)", submitted.stdout)
    cluster.wait(time.monotonic() + 180, "the generate job to end", lambda: all(
        state in ENDED for state, _ in cluster.job_states(generate_job).values()))
    logs = "\n".join("---- %s\n%s" % (p.name, p.read_text(errors="replace")[-3000:])
                     for p in sorted((farm / "slurm-logs").glob("generate*.log")))
    assert cluster.job_states(generate_job) == {
        "0": ("COMPLETED", "0:0"), "1": ("COMPLETED", "0:0")}, logs
    for frame in range(1, 5):
        record = json.loads((farm / "generation" / ("generated.%04d.json" % frame)).read_text())
        assert record["state"] == "done", record
        with Image.open(farm / record["image"]) as picture:
            assert picture.size == (256, 192)
    summary = json.loads((farm / "manifest.json").read_text())["generation"]
    assert (summary["done"], summary["pending"], summary["failed"]) == (4, 0, 0)
    assert not (farm / "generation" / "generated.0005.json").exists()
