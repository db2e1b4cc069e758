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
# Debug build with AddressSanitizer and UBSan (any UB report fails the run): the
# C++ tests and a fixed-seed slice of the fuzzer on that module. Debug also
# shows any exactness that rests on the optimizer (banded and single-band
# output must match in every build type). The fuzzer's time budget is generous
# because a Debug sanitizer build on a busy CI machine is slow; crashes, UB and
# undocumented exceptions are what this slice is for.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRELVIK_SANITIZE=ON \
  -DTRELVIK_CPP_TESTS=ON -DPython_EXECUTABLE="$(command -v python3)" > build/asan-configure.log
cmake --build build/asan 2>&1 | tail -n 3
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ASAN_OPTIONS=detect_leaks=0 build/asan/trelvik_cpp_tests --gtest_brief=1
ASAN_OPTIONS=detect_leaks=0 \
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  PYTHONPATH=build/asan python3 tools/fuzz.py --seconds 120 --seed 20261213 \
  --budget 120 --hang 400 --log build/asan-fuzz-case
unset UBSAN_OPTIONS
python3 -m pytest -q tests "$@"
