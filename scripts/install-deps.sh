#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
# Not root? It prints the apt-get command to run with sudo instead.
# Extra package groups: "bench" (libpng for the PNG-route benchmark), "fuzz" (clang, libFuzzer),
# "format" (clang-format).
set -euo pipefail

packages=(cmake g++ make binutils pkg-config googletest libgtest-dev libgmock-dev
          libbenchmark-dev libopencv-core-dev libopencv-imgproc-dev python3 python3-dev
          python3-numpy python3-pil python3-pytest python3-opencv nlohmann-json3-dev libcli11-dev)
for group in "$@"; do
  case "$group" in
    bench) packages+=(libpng-dev) ;;  # the PNG route's beauty file
    fuzz) packages+=(clang libclang-rt-dev) ;;
    format) packages+=(clang-format) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with:  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
