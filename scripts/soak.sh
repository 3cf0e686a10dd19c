#!/usr/bin/env bash
# The soak run: the engine under churn (players coming and going, the relay node
# restarting every tenth of the run, the control plane flapping every twentieth) for
# the given number of seconds (default 600), then the checks that nothing is left
# behind. Prints one sample row per sixtieth of the run and the figures at the end.
#   scripts/soak.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CRV_BUILD_DIR:-build}
seconds=${1:-600}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target faults_test
CRV_SOAK_SECONDS="$seconds" "$build/tests/faults_test" --gtest_filter='Soak.*'
