"""The job folder's format: what a render leaves for the generation, and what the generation
leaves beside it.

A render writes into one folder: ``manifest.json`` (its ``job``: models, prompt, seeds and each
conditioning image beside the ControlNet model and factor that take it), the images the job
names, and for a frame of a shot its record ``frames/0001.json`` (holding that frame's own job,
naming the frame's files). The generation writes into ``generation/`` of the same folder: the
image and one result record per job (``generated.json``; a frame's ``generated.0001.json``).
A job is handed to a worker as a ticket in a spool folder (spool.py).

This package is the one place these names live. It imports only the standard library, so that
the callback package (in the renderer's Python), the submit command, the shot's assembly and
the generation worker (in its own environment) all read the same format.
"""
from .assembly import assembly_lock, fold_generation
from .files import read_json, remove_dead_temporaries, write_atomic, write_json
from .jobs import JobError, check_job, read_job, shot_frames
from .layout import (CROP_SUFFIX, FORMAT_VERSION, FRAME_PADDING, GENERATED, GENERATION, MANIFEST,
                     PASS_NAMES, RECORDS, frame_file, image_file, inside_name, latents_file,
                     record_file, result_file)
from .results import (STATES, current_result, generation_summary, job_fingerprint, read_result,
                      write_result)

__all__ = [
    "CROP_SUFFIX", "FORMAT_VERSION", "FRAME_PADDING", "GENERATED", "GENERATION", "JobError",
    "MANIFEST", "PASS_NAMES", "RECORDS", "STATES", "assembly_lock", "check_job", "current_result",
    "fold_generation", "frame_file", "generation_summary", "image_file", "inside_name",
    "job_fingerprint", "latents_file", "read_job", "read_json", "read_result", "record_file",
    "remove_dead_temporaries", "result_file", "shot_frames", "write_atomic", "write_json",
    "write_result",
]
