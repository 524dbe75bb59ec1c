#!/usr/bin/env bash
# The generation of a shot's frames as a task of a Slurm job array that starts once every
# render task succeeded (farm/slurm_submit.py): task SLURM_ARRAY_TASK_ID generates the frames
# of its chunk of FIRST-LAST (CHUNK frames a task) with the worker's environment; the worker
# picks the chunk, checks the numbers and lists each frame's result in the manifest. Frames
# already generated are left.
#   slurm_generate.sh WORKER_PYTHON OUTPUT FIRST-LAST CHUNK [run options...]
set -euo pipefail
if [ $# -lt 4 ]; then
  echo "usage: slurm_generate.sh WORKER_PYTHON OUTPUT FIRST-LAST CHUNK [run options...]" >&2
  exit 2
fi
python=$1 output=$2 frames=$3 chunk=$4
shift 4
exec "$python" -m controlnet_worker run "$output" --frames="$frames" --chunk "$chunk" \
  --array-task "${SLURM_ARRAY_TASK_ID:-}" "$@"
