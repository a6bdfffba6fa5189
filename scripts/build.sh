#!/usr/bin/env bash
# Configures and builds one build tree: the targets named, else everything
# (tests and benchmarks included). Usage: build.sh release|asan|strict [target...]
# strict builds what ships (libraries, programs, tools; no tests or
# benchmarks) optimised and with warnings as errors, apart from the release
# tree the start script uses.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release) dir="$top/build/release"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    dir="$top/build/asan";    flags=(-DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON) ;;
  # -O2 as the release tree, without its debug information; GCC 12 at -O3
  # reports false overlaps inside std::string (-Wrestrict).
  strict)  dir="$top/build/strict"
           flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DVX_WERROR=ON
                  -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 release|asan|strict [target...]" >&2; exit 2 ;;
esac
shift $(($# > 0 ? 1 : 0))
targets=()
(($# > 0)) && targets=(--target "$@")
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
