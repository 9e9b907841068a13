#!/usr/bin/env bash
# Runs the debug test suite with a CPU hog on every core beside it (stress-ng, two workers on
# these machines): a test that only passes on an idle machine fails here.
# Usage: scripts/test_under_load.sh [ctest arguments...]
set -euo pipefail

workers=$(nproc)
stress-ng --cpu "$workers" --timeout 2h --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null || true; wait "$hog" 2>/dev/null || true' EXIT

start=$(date +%s)
status=0
ctest --preset debug "$@" || status=$?
echo "test-under-load: suite took $(( $(date +%s) - start )) s beside $workers busy workers, status $status"
exit "$status"
