#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
# Not root? It prints the apt-get command to run with sudo instead.
# Extra package groups: "bench" (libpng for the PNG-route benchmark), "fuzz" (clang, libFuzzer),
# "format" (clang-format).
# The Slurm packages are wanted, not needed: only the farm test uses them, and it is skipped
# without them, so when they cannot be installed (not root, no archive) this only says so.
set -euo pipefail

packages=(cmake g++ make binutils pkg-config googletest libgtest-dev libgmock-dev
          libbenchmark-dev libopencv-core-dev libopencv-imgproc-dev python3 python3-dev python3-venv
          python3-numpy python3-pil python3-pytest python3-opencv nlohmann-json3-dev libcli11-dev)
wanted=(slurm-wlm munge)  # the one-node cluster of the farm test
for group in "$@"; do
  case "$group" in
    bench) packages+=(libpng-dev) ;;  # the PNG route's beauty file
    fuzz) packages+=(clang libclang-rt-dev) ;;
    format) packages+=(clang-format) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

not_installed() {
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      echo "$p"
    fi
  done
}
mapfile -t missing < <(not_installed "${packages[@]}")
mapfile -t missing_wanted < <(not_installed "${wanted[@]}")
[ ${#missing[@]} -eq 0 ] && [ ${#missing_wanted[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if [ ${#missing_wanted[@]} -ne 0 ]; then
    echo "install-deps: without ${missing_wanted[*]} the Slurm farm test is skipped" \
         "(sudo apt-get install -y ${missing_wanted[*]})" >&2
  fi
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with:  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! apt-get update -qq && [ ${#missing[@]} -ne 0 ]; then exit 1; fi
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_wanted[@]} -ne 0 ]; then
  echo "Installing: ${missing_wanted[*]}"
  apt-get install -y -qq --no-install-recommends "${missing_wanted[@]}" ||
    echo "install-deps: could not install ${missing_wanted[*]}; the Slurm farm test is skipped" >&2
fi
