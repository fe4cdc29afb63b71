#!/usr/bin/env bash
# The checks that keep the tree as it is meant to be, with the tool versions pinned in pyproject.toml's "lint"
# extra (scripts/setup.sh installs them into .venv). stubtest compares the stubs with the installed build, so
# run scripts/setup.sh (or the pip install of the README) after changing native code.
#
#   scripts/lint.sh             every check; all of them run, and it fails if any of them failed
#   scripts/lint.sh CHECK...    only these: ruff, ruff-format, clang-format, mypy, stubtest, patterns
#   scripts/lint.sh --fix       only the formatters, rewriting files: ruff format and clang-format -i
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BIN=.venv/bin
CHECKS=(ruff ruff-format clang-format mypy stubtest patterns)

if [ ! -x "$BIN/ruff" ] || [ ! -x "$BIN/mypy" ] || [ ! -x "$BIN/clang-format" ]; then
  echo "[lint] the pinned tools are missing from .venv: run scripts/setup.sh" >&2
  exit 2
fi

# Files of the tree (tracked, or new and not ignored) that are still there.
tree_files() {
  local f
  git ls-files --cached --others --exclude-standard -- "$@" | while IFS= read -r f; do
    [ -f "$f" ] && printf '%s\n' "$f"
  done
}

cpp_files() { tree_files '*.cpp' '*.hpp' '*.h'; }
stub_files() { tree_files 'src/*.pyi'; }

# The allowlists hold one entry a line, each under a comment line that gives its reason.
require_reasons() {
  awk -v file="$1" '
    /^[[:space:]]*$/ { reason = 0; next }
    /^[[:space:]]*#/ { reason = 1; next }
    !reason { printf "%s:%d: %s: give the reason in a comment line above it\n", file, NR, $0; bad = 1 }
    END { exit bad }' "$1"
}

check_ruff() { "$BIN/ruff" check --output-format concise .; }

check_ruff-format() { "$BIN/ruff" format --check .; }

check_clang-format() {
  local files
  mapfile -t files < <(cpp_files)
  # Each check runs in an `if`, where `set -e` does not stop at a failed command: return its status.
  "$BIN/clang-format" --dry-run -Werror "${files[@]}" || return
  echo "clang-format: ${#files[@]} files formatted"
}

# The stubs, and the host modules they import (followed and checked too); the settings are in pyproject.toml.
check_mypy() {
  local files
  mapfile -t files < <(stub_files)
  "$BIN/mypy" "${files[@]}"
}

# Every native module against its stub, as the built package in .venv has it.
check_stubtest() {
  local allowlist=scripts/lint/stubtest.allow modules
  require_reasons "$allowlist" || return
  mapfile -t modules < <(stub_files | sed 's|^src/||; s|\.pyi$||; s|/|.|g')
  "$BIN/python" -m mypy.stubtest --mypy-config-file pyproject.toml --allowlist "$allowlist" "${modules[@]}"
}

check_patterns() { "$BIN/python" scripts/lint/patterns.py; }

fix() {
  local files
  "$BIN/ruff" format .
  mapfile -t files < <(cpp_files)
  "$BIN/clang-format" -i "${files[@]}"
  echo "[lint] clang-format: ${#files[@]} files formatted in place"
}

if [ "${1:-}" = "--fix" ]; then
  [ $# -eq 1 ] || { echo "[lint] --fix takes no other arguments" >&2; exit 2; }
  fix
  exit 0
fi

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${CHECKS[@]}")
for check in "${selected[@]}"; do
  if ! declare -F "check_$check" >/dev/null; then
    echo "[lint] unknown check: $check (one of: ${CHECKS[*]}, or --fix)" >&2
    exit 2
  fi
done

failed=()
for check in "${selected[@]}"; do
  echo "[lint] $check"
  start=$SECONDS
  if "check_$check"; then
    echo "[lint] $check: passed ($((SECONDS - start)) s)"
  else
    echo "[lint] $check: FAILED ($((SECONDS - start)) s)"
    failed+=("$check")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "[lint] failed: ${failed[*]}" >&2
  [[ " ${failed[*]} " == *" ruff-format "* || " ${failed[*]} " == *" clang-format "* ]] &&
    echo "[lint] scripts/lint.sh --fix rewrites the files the formatters name" >&2
  exit 1
fi
echo "[lint] all passed: ${selected[*]}"
