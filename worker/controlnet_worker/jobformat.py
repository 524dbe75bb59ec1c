"""The job folder's format, from the project's package (python/, on the environment's path)."""

from controlnet_job import (JobError, image_file, latents_file, read_job, read_json,  # noqa: F401
                            result_file, shot_frames, write_atomic, write_result)
