#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers, one build at a time:
#   asan  the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#         (leaks included), preset asan-ubsan, build dir build-asan/
#   tsan  the engine tests (agent_test), the command tests (cli_test), the
#         end-to-end tests through the built program (e2e_test) and the fault tests
#         (faults_test) under ThreadSanitizer, preset tsan, build dir build-tsan/
#   scripts/sanitize.sh [asan|tsan]...     (default: asan tsan)
# Any sanitizer report fails the test that made it, and so the script. Prints the
# time each step took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(asan tsan)

# The sanitizer options (every report ends the process, leaks included) are in the
# test presets of CMakePresets.json.

timed() {
  local label=$1 start=$SECONDS
  shift
  echo "== $label"
  "$@"
  echo "== $label: $((SECONDS - start))s"
}

for step in "${steps[@]}"; do
  case "$step" in
    asan) preset=asan-ubsan ;;
    tsan) preset=tsan ;;
    *)
      echo "sanitize: unknown step $step (asan or tsan)" >&2
      exit 2
      ;;
  esac
  timed "$preset configure" cmake --preset "$preset" >/dev/null
  timed "$preset build" cmake --build --preset "$preset"
  # The tsan build leaves the other test programs out; their placeholders are skipped.
  timed "$preset tests" ctest --preset "$preset"
done
