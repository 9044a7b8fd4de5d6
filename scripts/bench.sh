#!/usr/bin/env bash
# Builds the benchmarks in Release (build/bench), runs them once and prints
# the ratios, every figure from that one run: among them envctl print, get
# and set as whole processes beside the floor program (bench/floor.c) and
# /bin/true, with their targets, and envctl's start-up static and dynamic.
#   scripts/bench.sh [extra Google Benchmark flags, e.g. --benchmark_filter=crc]
#   scripts/bench.sh --benchmark_filter='spawn|envctl|floor' --benchmark_repetitions=12
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/build/bench
jobs=${BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=Release -DENV_BUILD_BENCH=ON -DENV_BUILD_TESTS=OFF >/dev/null
# env_bench depends on envctl when the tree has it: the process benchmarks
# run that binary, and are left out of a tree without it.
cmake --build "$out" -j "$jobs" --target env_bench >/dev/null

echo "machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
# Repetitions interleaved at random, so that a change of load on the machine
# during the run falls on every benchmark alike; the medians are compared.
"$out/bench/env_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.1 --benchmark_out="$out/results.json" --benchmark_out_format=json \
  "$@" >"$out/results.txt"
python3 "$top/bench/ratios.py" "$out/results.json"
echo "(raw results: $out/results.txt, $out/results.json)"
