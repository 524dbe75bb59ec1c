#!/usr/bin/env bash
# The shot's manifest, previews and contact strip from its frames' records, after every chunk
# rendered (farm/slurm_submit.py makes this job depend on the array). Running it again, or by
# hand after a retried chunk, gives the same result.
#   slurm_assemble.sh PYTHON PYTHON_DIR OUTPUT
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: slurm_assemble.sh PYTHON PYTHON_DIR OUTPUT" >&2
  exit 2
fi
export PYTHONPATH="$2${PYTHONPATH:+:$PYTHONPATH}"
exec "$1" -m controlnet_callbacks assemble "$3"
