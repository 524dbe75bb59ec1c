#!/usr/bin/env bash
# The shot's manifest, previews and contact strip from its frames' records, after every chunk
# rendered (farm/slurm_submit.py makes this job depend on the array). Running it again, or by
# hand after a retried chunk, gives the same result.
# Its status: 0 when every frame of the shot is complete, 1 when frames are missing or failed.
#   slurm_assemble.sh PYTHON PYTHON_DIR OUTPUT FIRST-LAST
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: slurm_assemble.sh PYTHON PYTHON_DIR OUTPUT FIRST-LAST" >&2
  exit 2
fi
export PYTHONPATH="$2${PYTHONPATH:+:$PYTHONPATH}"
exec "$1" -m controlnet_callbacks assemble "$3" --shot="$4"  # "=": the range may start with "-"
