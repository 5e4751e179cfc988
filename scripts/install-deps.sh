#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and the tests need
# (and any named as arguments) that this machine lacks. Safe to run again: it
# installs nothing twice.
set -euo pipefail

packages=(build-essential cmake pkg-config zlib1g-dev libmseed-dev libgtest-dev gzip tzdata
          python3 python3-matplotlib python3-numpy parallel libisal-dev man-db groff-base)
# Callers may name more (the benchmarks add libbenchmark-dev, the fuzz
# targets clang and libclang-rt-14-dev).
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
