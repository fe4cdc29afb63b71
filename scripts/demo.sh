#!/usr/bin/env bash
# The demo crawl on a fresh Debian 12 machine: prepares it (Chromium, build tools, .venv, the package),
# then crawls the bundled demo shop and writes the records to a new file in the temporary folder.
# Arguments go on to examples/demo_crawl.py (--help lists them).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/demo_crawl.py "$@"
