#!/usr/bin/env bash
# Prepare a Debian 12 machine and the repo's .venv. Safe to run again: it installs only missing system
# packages and rebuilds the package incrementally (build/ and ccache persist).
#   --model-env   also create .venv-model, the chat-model server the tests talk to (torch: about a minute
#                 on a fresh machine; the demo does not need it, scripts/test.sh asks for it)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

with_model_env=0
for arg in "$@"; do
  case "$arg" in
    --model-env) with_model_env=1 ;;
    *)
      echo "[setup] unknown option: $arg (known: --model-env)" >&2
      exit 2
      ;;
  esac
done

export DEBIAN_FRONTEND=noninteractive
export PIP_NO_INPUT=1 PIP_DISABLE_PIP_VERSION_CHECK=1

# What the tests and the native build need from Debian. chromium and ccache are not on a fresh image.
REQUIRED_DEBS=(chromium fonts-liberation g++ cmake python3-dev python3-venv)
# CairoSVG loads the cairo library when the image utilities render an SVG.
REQUIRED_DEBS+=(libcairo2)
OPTIONAL_DEBS=(ccache)
# The PostgreSQL server that the writer tests and the benchmark start a throwaway cluster of.
REQUIRED_DEBS+=(postgresql)

timed() {
  local label=$1 start=$SECONDS
  shift
  "$@"
  echo "[setup] ${label}: $((SECONDS - start)) s"
}

missing_debs() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
  done
}

install_debs() {
  local missing missing_required sudo=()
  mapfile -t missing < <(missing_debs "${REQUIRED_DEBS[@]}" "${OPTIONAL_DEBS[@]}")
  if [ ${#missing[@]} -eq 0 ]; then
    echo "[setup] Debian packages already present"
    return
  fi
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
      sudo=(sudo -n)
    else
      mapfile -t missing_required < <(missing_debs "${REQUIRED_DEBS[@]}")
      echo "[setup] not root, cannot apt-get install: ${missing[*]}" >&2
      if [ ${#missing_required[@]} -ne 0 ]; then
        echo "[setup] install them as root (apt-get install ${missing_required[*]}) and run again" >&2
        exit 1
      fi
      return
    fi
  fi
  echo "[setup] installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"
}

pick_python() {
  local candidate
  for candidate in "${PYTHON:-}" python3.11 python3; do
    [ -n "$candidate" ] && command -v "$candidate" >/dev/null || continue
    if "$candidate" -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
      echo "$candidate"
      return
    fi
  done
  echo "[setup] no Python 3.11 or newer found (set PYTHON=...)" >&2
  exit 1
}

make_venv() {
  if [ -x .venv/bin/python ] && .venv/bin/python -c 'import pip' 2>/dev/null; then
    echo "[setup] reusing .venv ($(.venv/bin/python --version))"
    return
  fi
  local python
  python=$(pick_python)
  echo "[setup] creating .venv with $python ($("$python" --version))"
  rm -rf .venv
  "$python" -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip
}

install_package() {
  # Build requirements go into the venv once, and the build runs without isolation, so the CMake
  # build folder (build/) stays valid between runs and only changed sources recompile.
  local requires
  mapfile -t requires < <(.venv/bin/python -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))')
  .venv/bin/python -m pip install -q "${requires[@]}" "cmake>=3.18" ninja
  .venv/bin/python -m pip install -q --no-build-isolation ".[test,agent,lint]"
}

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

timed "Debian packages" install_debs

if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # CI builds in a fresh clone somewhere else: hash paths relative to the repo so the cache still hits.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
else
  echo "[setup] ccache not found; building without it"
fi

timed "virtual environment" make_venv
timed "package build and install" install_package

# The chat-client tests talk to a real model through `transformers serve`, which lives in an environment of
# its own (it wants another openai release than the package). torch carries its local label so that the CPU
# build is taken, never a CUDA one.
MODEL_REQUIREMENTS=("torch==2.13.0+cpu" "transformers[serving]>=5" "Pillow>=10")

make_model_venv() {
  if [ -x .venv-model/bin/transformers ] && .venv-model/bin/python -c 'import torch, transformers, PIL' 2>/dev/null; then
    echo "[setup] reusing .venv-model"
    return
  fi
  local python
  python=$(pick_python)
  echo "[setup] creating .venv-model with $python"
  rm -rf .venv-model
  "$python" -m venv .venv-model
  .venv-model/bin/python -m pip install -q --upgrade pip
  .venv-model/bin/python -m pip install -q "${MODEL_REQUIREMENTS[@]}"
}

if [ "$with_model_env" -eq 1 ]; then
  timed "model environment" make_model_venv
fi
