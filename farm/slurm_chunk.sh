#!/usr/bin/env bash
# One chunk of a shot as a task of a Slurm job array (farm/slurm_submit.py submits it): task
# SLURM_ARRAY_TASK_ID renders frames FIRST + ID * CHUNK on, CHUNK of them, the last chunk ending
# at LAST; --shot tells the module the whole shot, so the chunk that completes it assembles it.
#   slurm_chunk.sh STANDIN SCENE FIRST LAST CHUNK OUTPUT [standin-render options...]
set -euo pipefail
if [ $# -lt 6 ]; then
  echo "usage: slurm_chunk.sh STANDIN SCENE FIRST LAST CHUNK OUTPUT [options...]" >&2
  exit 2
fi
standin=$1 scene=$2 first=$3 last=$4 chunk=$5 output=$6
shift 6
task=${SLURM_ARRAY_TASK_ID:-}
# Checked before any arithmetic: bash would evaluate anything else as an expression, and read
# a leading zero as octal.
whole='^(0|-?[1-9][0-9]{0,9})$'
for value in "$first" "$last" "$chunk" "$task"; do
  if ! [[ $value =~ $whole ]]; then
    echo "slurm_chunk: not a whole number: '$value' (FIRST LAST CHUNK, SLURM_ARRAY_TASK_ID)" >&2
    exit 2
  fi
done
from=$((first + task * chunk))
to=$((from + chunk - 1))
if [ "$to" -gt "$last" ]; then to=$last; fi
if [ "$chunk" -lt 1 ] || [ "$task" -lt 0 ] || [ "$from" -gt "$last" ]; then
  echo "slurm_chunk: task $task has no frames in $first-$last by chunks of $chunk" >&2
  exit 2
fi
echo "slurm_chunk: task $task: frames $from-$to of the shot $first-$last"
# The farm generates in jobs of its own (slurm_generate.sh): no ticket for a serving worker.
export CONTROLNET_SPOOL=off
exec "$standin" "$scene" --frames "$from-$to" --shot "$first-$last" -o "$output" "$@"
