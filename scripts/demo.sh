#!/usr/bin/env bash
# Builds the agent and runs its main job. (For now: prints its usage.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${CRV_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target corvane-relay-agent
"$build/corvane-relay-agent" help
