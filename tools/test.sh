#!/usr/bin/env bash
# The project's test command: installs what is missing, builds the module and the
# C++ unit tests, runs the C++ tests, then pytest (whose summary line ends the run).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/install_deps.sh
python3 -m pip install -q --root-user-action=ignore --disable-pip-version-check --no-build-isolation .
cmake -S . -B build/cpp -G Ninja -DTRELVIK_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$(command -v python3)" > build/cpp-configure.log
cmake --build build/cpp --target trelvik_cpp_tests 2>&1 | tail -n 3
if [ -x build/cpp/trelvik_cpp_tests ]; then
  build/cpp/trelvik_cpp_tests --gtest_brief=1
fi
python3 -m pytest -q tests "$@"
