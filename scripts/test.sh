#!/usr/bin/env bash
# Builds everything and runs the whole test suite. ctest's summary is the last output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${CRV_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 300
cd - >/dev/null
# No test agent key may show up in what the tests logged.
CRV_BUILD_DIR="$build" bash scripts/scan-secrets.sh
