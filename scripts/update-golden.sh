#!/usr/bin/env bash
# Rewrites the reference conversions under tests/data/golden/cases/ from the
# converter as it now stands. Run it only when a change of output is intended,
# and say in the commit why the output changed; review the diff first:
#   git diff --stat tests/data/golden
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build -DBUILD_TESTING=ON
PAKVERT_UPDATE_GOLDEN=1 build/tests/pakvert/pakvert_tests --gtest_filter='Golden.*'
git status --short tests/data/golden
