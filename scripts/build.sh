#!/usr/bin/env bash
# Configures and builds one build tree: the targets named, else everything
# (tests and benchmarks included). Usage: build.sh release|asan [target...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release) dir="$top/build/release"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    dir="$top/build/asan";    flags=(-DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON) ;;
  *) echo "usage: $0 release|asan [target...]" >&2; exit 2 ;;
esac
shift $(($# > 0 ? 1 : 0))
targets=()
(($# > 0)) && targets=(--target "$@")
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
