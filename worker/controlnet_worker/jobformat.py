"""The job folder's format, from the project's package (python/, on the environment's path)."""

from controlnet_job import (CROP_SUFFIX, JobError, frame_file, image_file,  # noqa: F401
                            latents_file, read_job, read_json, result_file, shot_frames,
                            write_atomic, write_result)
