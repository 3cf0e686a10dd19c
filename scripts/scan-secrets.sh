#!/usr/bin/env bash
# Looks for the agent keys that the tests use in the test logs (or in the files and
# directories given): none may appear there. The end-to-end and fault tests run the
# program with these keys and print its output, so a key in a log line, an error text
# or a command's output ends up in ctest's log, where this finds it.
# Exit status 1 with the matching lines when a key is found.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CRV_BUILD_DIR:-build}
if [ "$#" -eq 0 ]; then set -- "$build/Testing/Temporary"; fi
# The fixed keys of the tests, and the shapes of the keys the test control plane issues.
pattern='key_(e2e_4f1d0c|faults_7c2a91|secret_5e03b8d1|[0-9]+_secret-[0-9]+|[0-9]+_rotated)'
if grep -rEn --binary-files=text "$pattern" "$@"; then
  echo "scan-secrets: test agent keys found in the lines above" >&2
  exit 1
fi
echo "scan-secrets: no test agent key in $*"
