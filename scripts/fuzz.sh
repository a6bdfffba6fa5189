#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
# Usage: fuzz.sh [seconds per target] [target name ...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
"$top/scripts/install-deps.sh"
dir="$top/build/fuzz"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DVX_BUILD_BENCH=OFF >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$top"/fuzz/*_fuzzer.cc; do
    n=$(basename "$f" _fuzzer.cc)
    targets+=("$n")
  done
fi
for name in "${targets[@]}"; do
  cmake --build "$dir" --target "${name}_fuzzer" -j "$(nproc)"
  work="$dir/corpus-$name"
  mkdir -p "$work"
  echo "fuzzing $name for ${seconds}s"
  "$dir/fuzz/${name}_fuzzer" "$work" "$top/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
done
