#!/usr/bin/env bash
# Installs what is missing, builds the converter and converts the bundled
# sample into out/, then lists what was written.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DBUILD_TESTING=OFF
rm -rf out && mkdir -p out
build/pakvert/pakvert -s -o out -m data/chan.map data/sample.nuv10.gz
echo
echo "Written:"
find out -type f | sort | xargs build/tools/mslist
