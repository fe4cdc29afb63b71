#!/usr/bin/env bash
# Set up (idempotent), then run the test suite; arguments go to pytest. TARNWICK_SETUP_DONE=1 skips the
# setup when the caller has just run it (.ci/run does, before the lint).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

[ "${TARNWICK_SETUP_DONE:-}" = 1 ] || bash scripts/setup.sh --model-env

start=$SECONDS
status=0
.venv/bin/python -m pytest "$@" || status=$?
echo "[test] pytest: $((SECONDS - start)) s, exit code $status"
if [ "$status" -eq 5 ]; then
  echo "[test] pytest collected no tests: that is a failure here" >&2
  exit 1
fi
exit "$status"
