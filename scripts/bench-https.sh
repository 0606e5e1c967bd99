#!/usr/bin/env bash
# CPU of one HTTPS post made from a thread of its own, as the run loop makes them, against a
# local server on 127.0.0.1 (see benchmarks/https_bench.cpp). Prints the aggregates of
# BENCH_REPETITIONS runs (default 5); the CPU column of the median row is the figure.
# Usage: bash scripts/bench-https.sh [build-dir]   (default: build)
set -euo pipefail
build=${1:-build}
ninja -C "$build" corvanel_benchmarks >/dev/null
exec "$build/benchmarks/corvanel_benchmarks" --benchmark_filter='^BM_HttpsPostFromFreshThread/' \
  --benchmark_repetitions="${BENCH_REPETITIONS:-5}" --benchmark_report_aggregates_only=true
