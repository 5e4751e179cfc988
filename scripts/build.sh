#!/usr/bin/env bash
# Configures and builds the project into the directory given as $1 (default
# build/); further arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -DPAKVERT_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
