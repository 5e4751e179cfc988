#!/usr/bin/env bash
# Builds the converter for speed with the stage benchmarks and runs every
# benchmark (bench/bench.py): end to end against gzip -dc, igzip -dc and cat, the stages
# in samples per second, and runs over many inputs. Test data is made once in
# bench/work/. Arguments go to bench.py: --reps N, --days N, --tiny N (tiny
# inputs in one run against 1,000; 0 skips that run), --save-baseline. The
# day is converted in the stream layout and in the SDS layout (-L sds).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh libbenchmark-dev isal
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DPAKVERT_BENCH=ON -DBUILD_TESTING=OFF
exec /usr/bin/python3 bench/bench.py "$@"
