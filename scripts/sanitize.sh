#!/usr/bin/env bash
# Build the native modules with AddressSanitizer and UndefinedBehaviorSanitizer (RelWithDebInfo, a build
# folder of their own) and run the test suite against that build. Arguments go on to pytest.
#
# Slow (a full build plus the suite under the sanitizers): run it by hand after changing native code that
# handles buffers, lifetimes or reference counts; it is not part of CI. The normal build in .venv is left
# as it is: the sanitized package is installed into build/sanitize/site, which goes first on the path.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
[ -x .venv/bin/python ] || bash scripts/setup.sh --model-env  # the interpreter, the build tools and the test dependencies

out=build/sanitize
site="$out/site"
reports="$out/reports"
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

echo "[sanitize] building into $site"
rm -rf "$site" "$reports"
mkdir -p "$reports"
CCACHE_DISABLE=1 .venv/bin/python -m pip install -q --no-build-isolation --no-deps --target "$site" \
  -C build-dir="$out/cmake" \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.CMAKE_CXX_FLAGS="$flags" \
  -C cmake.define.CMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
  .

# The interpreter is not instrumented, so the runtime must be loaded first; libstdc++ goes with it, or
# every C++ throw aborts (the runtime's interceptor cannot find the unwinder's __cxa_throw otherwise).
asan_lib=$(g++ -print-file-name=libasan.so)
stdcxx_lib=$(g++ -print-file-name=libstdc++.so)
suppressions="$out/asan.supp"
# Playwright's sync API switches stacks through greenlet, which ASan mistakes for a stack overflow.
echo "interceptor_via_lib:_greenlet" >"$suppressions"

# Only Python interpreters get the runtime, never the browsers (Chromium's wrapper fails under it, or the
# browser spins): the hook in tests/support/sanitizer, on the path of the suite's interpreter here and of
# child interpreters through tests/support/subproc.py, preloads TARNWICK_SANITIZER_PRELOAD into each
# interpreter and removes LD_PRELOAD from its environment before it starts anything.
export TARNWICK_SANITIZER_PRELOAD="$asan_lib $stdcxx_lib"
# Python itself leaks by design at exit; reports go to files so that child interpreters' count too.
# replace_intrin=0: greenlet copies slices of the C stack with memcpy when Playwright's sync API switches
# stacks, and the runtime's own memcpy ends the interpreter there (no project frame on the stack).
export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=0:replace_intrin=0:suppressions=$PWD/$suppressions:log_path=$PWD/$reports/asan:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$PWD/$reports/ubsan"

status=0
# The sanitized package goes first on this interpreter's path only (not PYTHONPATH): programs the tests
# start as commands, such as tarnwick-start-chrome, keep the normal build and need no runtime.
PYTHONPATH="$PWD/tests/support/sanitizer" SANITIZED_SITE="$PWD/$site" .venv/bin/python -c '
import os, sys
os.environ.pop("PYTHONPATH")
sys.path.insert(0, os.environ.pop("SANITIZED_SITE"))
import pytest
sys.exit(pytest.main(["-p", "no:cacheprovider", *sys.argv[1:]]))
' "$@" || status=$?

if compgen -G "$reports/*" >/dev/null; then
  echo "[sanitize] sanitizer reports:" >&2
  for report in "$reports"/*; do
    echo "==== $report" >&2
    cat "$report" >&2
  done
  exit 1
fi
echo "[sanitize] no sanitizer report; pytest exit code $status"
exit "$status"
