#!/usr/bin/env bash
# Measures one collection pass and the running agent on this machine:
#   1. CPU of one pass (Google Benchmark BM_HostPass, this process's CPU only, the one-second
#      sampling wait skipped) beside the floor BM_RawProcReads, at the host's own processes and
#      with 2,000 and 10,000 extra sleeping processes that the benchmark spawns and reaps itself;
#   1b. the software search and one integration's CPU/memory probe, in-process against the
#      commands they replaced;
#   2. wall time of `corvanel collect` (a whole pass, no integration configured), median of 5;
#   3. the foreground agent (`corvanel start`) against the local receiver: its CPU while idle
#      between the first and the second pass, and its resident memory after the second pass.
# Usage: scripts/bench-collect.sh [build-dir]   (default: build; takes about five minutes)
# Everything runs in a temporary development home; /etc/corvanel is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
ninja -C "$build" corvanel corvanel-local-receiver corvanel_benchmarks >/dev/null

echo "== CPU per pass (median of 5; CPU column = this process, children excluded)"
# BENCH_PROCESSES narrows the extra-process counts, e.g. BENCH_PROCESSES='0|2000'.
"$build/benchmarks/corvanel_benchmarks" \
  --benchmark_filter="BM_(HostPass|ProcessTable|RawProcReads)/(${BENCH_PROCESSES:-0|2000|10000})/" \
  --benchmark_repetitions=5 --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
  </dev/null 2>/dev/null | grep -E 'median' || echo "benchmark failed (status ${PIPESTATUS[0]})"

echo "== software search and one integration's CPU/memory probe (wall time, median of 3):"
echo "   the ps | grep pipeline against the match over the pass's reading; pidof + ps | awk"
echo "   spawned (/N/1) against read from /proc (/N/0)"
"$build/benchmarks/corvanel_benchmarks" \
  --benchmark_filter="BM_(SoftwareSearch[A-Za-z]*|IntegrationProbe)/(${BENCH_PROCESSES:-0|2000|10000})/" \
  --benchmark_repetitions=3 --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
  </dev/null 2>/dev/null | grep -E 'median' || echo "benchmark failed (status ${PIPESTATUS[0]})"

home=$(mktemp -d /tmp/corvanel-bench-home-XXXXXX)
receiver=""
agent=""
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null || true
  [ -n "$receiver" ] && kill "$receiver" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT INT TERM
export corvanel_app_env=localRemote CORVANEL_DEV_HOME="$home"

echo "== wall time of corvanel collect (5 runs, seconds)"
walls=()
for _ in 1 2 3 4 5; do
  start=$(date +%s.%N)
  "$build/corvanel" collect >/dev/null
  end=$(date +%s.%N)
  walls+=("$(echo "$end - $start" | bc)")
done
printf '%s\n' "${walls[@]}" | sort -n | awk '{a[NR]=$1} END {printf "runs: %s\nmedian: %s s\n", NR, a[int((NR+1)/2)]}'

echo "== foreground agent: idle CPU between passes and resident memory"
out="$home/receiver.out"
"$build/tools/corvanel-local-receiver" --port 0 >"$out" 2>&1 &
receiver=$!
for _ in $(seq 1 50); do grep -q 'listening on' "$out" 2>/dev/null && break; sleep 0.1; done
export CORVANEL_DEV_CORE_HOST=$(sed -n 's|.*listening on http://\([^/]*\)/.*|\1|p' "$out" | head -n 1)
export corvanel_api_key_local=bench-key
"$build/corvanel" register -k bench-key >/dev/null 2>&1
"$build/corvanel" start >/dev/null 2>&1 &
agent=$!
# Nanoseconds on a CPU, summed over the agent's threads (its task threads sleep through the
# whole quiet stretch, so the same threads are summed both times).
cpu_ns() { cat /proc/"$agent"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
# The agent collects twice at once (start, then its collection task) and posts; the next pass
# comes 60 s later. Measure the quiet stretch in between.
for _ in $(seq 1 100); do grep -q 'processes' "$out" && break; sleep 0.1; done
sleep 8
t0=$(cpu_ns)
sleep 45
t1=$(cpu_ns)
echo "idle CPU: $(echo "scale=3; ($t1 - $t0) / 1000000" | bc) ms over 45 s," \
  "$(echo "scale=3; ($t1 - $t0) * 60 / 45 / 1000000" | bc) ms per minute"
sleep 15
echo "resident memory after the second pass: $(awk '/VmRSS/ {print $2, $3}' "/proc/$agent/status")"
grep -c 'processes' "$out" | sed 's/^/payloads received: /'
