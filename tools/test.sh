#!/usr/bin/env bash
# The project's test command: installs what is missing, builds the module and the
# C++ unit tests, runs the C++ tests, then pytest (whose summary line ends the run).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/install_deps.sh
# The module and the C++ unit tests share one build tree (scikit-build-core's
# build/<wheel tag>), so every library is compiled once; the wheel test's
# tools/wheel.sh builds from the same tree.
python3 -m pip install -q --root-user-action=ignore --disable-pip-version-check --no-build-isolation \
  -C cmake.define.TRELVIK_CPP_TESTS=ON .
build_dir="$(ls -d build/cp3*-*/ | head -n 1)"
cmake --build "$build_dir" --target trelvik_cpp_tests 2>&1 | tail -n 3
if [ -x "$build_dir/trelvik_cpp_tests" ]; then
  "$build_dir/trelvik_cpp_tests" --gtest_brief=1
fi
python3 -m pytest -q tests "$@"
