#!/usr/bin/env bash
# One collection pass beside the common alternatives, in one run, at 0, 2,000 and 10,000 extra
# sleeping processes (held, then killed and reaped, by build/benchmarks/corvanel-bench-helper):
#   - `corvanel collect`, a whole pass: CPU of the process and every child it waited for
#     (ps, grep, systemctl, ...), median of BENCH_RUNS;
#   - one scrape of prometheus-node-exporter with --collector.processes (and its default
#     collectors) on 127.0.0.1: the exporter's CPU over one curl of /metrics, median of
#     BENCH_RUNS;
#   - the floor: BM_RawProcReads (every process's stat, status and cmdline read once), median;
#   - then the running agent (`corvanel start` against the local receiver, nothing configured):
#     at the real 60 s period, its CPU including children per minute (BENCH_AGENT_SECONDS);
#     with its periods shortened (development setting), the CPU of one pass and post at each
#     size, and its resident memory over an hour of passes.
# Usage: bash scripts/bench-pass.sh [corvanel-binary]     (default build/corvanel)
# Environment: BENCH_PROCESSES (default '0 2000 10000'), BENCH_RUNS (default 5),
#   BENCH_AGENT_SECONDS (default 600), BENCH_AGENT_SECOND_MS (default 50), BENCH_AGENT_PASSES
#   (default 10), BENCH_HOUR_PASSES (default 60), BENCH_BUILD (build directory, default build),
#   BENCH_PARTS (default 'collect real shortened hour': the collect/scrape table, the real
#   period, one pass and post at each size, the hour of passes; any of them, in that order).
# Installs Debian's prometheus-node-exporter when missing and stops its system service if one
# runs, so it needs root for that. Everything runs in a temporary development home;
# /etc/corvanel is never touched. Only loopback is contacted. Takes about twenty minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
corvanel=$(realpath "${1:-build/corvanel}")
build=${BENCH_BUILD:-build}
sizes=${BENCH_PROCESSES:-0 2000 10000}
sizes=${sizes//|/ }
runs=${BENCH_RUNS:-5}
agent_seconds=${BENCH_AGENT_SECONDS:-600}
parts=" ${BENCH_PARTS:-collect real shortened hour} "
part() { [[ "$parts" == *" $1 "* ]]; }
exporter=/usr/bin/prometheus-node-exporter

ninja -C "$build" corvanel-local-receiver corvanel_benchmarks corvanel-bench-helper >/dev/null
helper=$build/benchmarks/corvanel-bench-helper

if [ ! -x "$exporter" ]; then
  echo "installing prometheus-node-exporter (apt-get)" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    prometheus-node-exporter >/dev/null
fi
# The package may start and enable a system instance on :9100; it would add its own CPU.
if [ -d /run/systemd/system ] && systemctl is-active -q prometheus-node-exporter 2>/dev/null; then
  systemctl stop prometheus-node-exporter
  systemctl disable -q prometheus-node-exporter
fi
if pgrep -f "^$exporter" >/dev/null 2>&1; then
  echo "note: another node exporter is running; its CPU is not counted but competes for the CPUs" >&2
fi

work=$(mktemp -d /tmp/corvanel-bench-pass-XXXXXX)
holder="" exporter_pid="" receiver="" agent="" holder_of_agent=""
stop_pid() { [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true; }
cleanup() {
  stop_pid "$agent"
  stop_pid "$holder_of_agent"
  stop_pid "$receiver"
  stop_pid "$exporter_pid"
  stop_pid "$holder"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export corvanel_app_env=localRemote CORVANEL_DEV_HOME="$work/home"
mkdir -p "$CORVANEL_DEV_HOME"

median() { sort -n | awk '{a[NR]=$1} END {if (NR) printf "%.1f", a[int((NR+1)/2)]; else printf "n/a"}'; }

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ] && { echo "$p"; return; }
  done
  return 1
}

# Nanoseconds on a CPU summed over the process's current threads (exact, unlike the 10 ms
# ticks of utime+stime), and utime+stime in ticks as the cross-check.
thread_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
hz=$(getconf CLK_TCK)

hold_processes() {
  stop_pid "$holder"
  holder=""
  [ "$1" -eq 0 ] && return
  "$helper" hold "$1" >"$work/holder.out" &
  holder=$!
  for _ in $(seq 1 600); do grep -q '^ready' "$work/holder.out" 2>/dev/null && break; sleep 0.1; done
  grep -q "^ready $1\$" "$work/holder.out" || {
    echo "could not hold $1 processes (helper: $(cat "$work/holder.out"))" >&2
    exit 1
  }
}

# The exporter's CPU over one scrape: the run time of its threads, in ms.
scrape_once() {
  local t0 t1
  t0=$(thread_ns "$exporter_pid")
  curl -sf -o /dev/null "http://127.0.0.1:$port/metrics"
  t1=$(thread_ns "$exporter_pid")
  echo "scale=3; ($t1 - $t0) / 1000000" | bc
}

# The exporter runs only while it is measured, so that it takes nothing from the agent's quiet
# minutes at the real period.
start_exporter() {
  port=$(free_port)
  "$exporter" --web.listen-address="127.0.0.1:$port" --collector.processes >"$work/exporter.log" 2>&1 &
  exporter_pid=$!
  for _ in $(seq 1 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/metrics" && break; sleep 0.1; done
  # A scrape without the process figures would look cheap for the wrong reason.
  curl -sf "http://127.0.0.1:$port/metrics" | grep '^node_processes_threads ' >/dev/null ||
    { echo "the node exporter on port $port serves no process figures" >&2; exit 1; }
}
stop_exporter() {
  stop_pid "$exporter_pid"
  exporter_pid=""
}

if part collect; then
start_exporter

printf '\n%-10s %-10s %-28s %-26s %-14s\n' "extra" "processes" "corvanel collect CPU," "node_exporter scrape CPU" "raw /proc"
printf '%-10s %-10s %-28s %-26s %-14s\n' "processes" "in /proc" "incl. children (ms)" "(ms; tick check)" "reads (ms)"
for n in $sizes; do
  hold_processes "$n"
  # A process may end while find walks /proc; that is not a failure.
  total=$({ find /proc -maxdepth 1 -name '[0-9]*' 2>/dev/null || true; } | wc -l)

  # One warm-up of each, so the page cache holds the binary and its libraries and the exporter
  # has served once; then `collect` and a scrape take turns, so that both meet the same moments
  # of a machine whose speed drifts.
  "$helper" cpu "$corvanel" collect >/dev/null
  scrape_once >/dev/null
  : >"$work/collect.ms"
  : >"$work/scrape.ms"
  k0=$(ticks "$exporter_pid")
  for _ in $(seq 1 "$runs"); do
    "$helper" cpu "$corvanel" collect | awk '{printf "%.3f\n", ($1 + $2) / 1000}' >>"$work/collect.ms"
    scrape_once >>"$work/scrape.ms"
  done
  k1=$(ticks "$exporter_pid")
  tick_mean=$(echo "scale=1; ($k1 - $k0) * 1000 / $hz / $runs" | bc)
  collect=$(median <"$work/collect.ms")
  scrape=$(median <"$work/scrape.ms")

  # The floor, with the same processes present (the benchmark adds none at argument 0).
  raw=$("$build/benchmarks/corvanel_benchmarks" --benchmark_filter='BM_RawProcReads/0/' \
    --benchmark_repetitions="$runs" --benchmark_min_time=0.2 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv </dev/null 2>/dev/null |
    awk -F, '$1 ~ /_median"?$/ {printf "%.1f", $4}')

  printf '%-10s %-10s %-28s %-26s %-14s\n' "$n" "$total" "$collect" "$scrape ($tick_mean)" "${raw:-n/a}"
done
hold_processes 0
stop_exporter
echo "(medians of $runs, collect and scrape taking turns; node_exporter column: its threads' run"
echo " time per scrape, in brackets the mean of its utime+stime ticks over the same scrapes; raw"
echo " reads: CPU of BM_RawProcReads)"
fi

echo
echo "== running agent: corvanel start against the local receiver, nothing configured"
out="$work/receiver.out"
"$build/tools/corvanel-local-receiver" --port 0 >"$out" 2>&1 &
receiver=$!
for _ in $(seq 1 50); do grep -q 'listening on' "$out" 2>/dev/null && break; sleep 0.1; done
export CORVANEL_DEV_CORE_HOST=$(sed -n 's|.*listening on http://\([^/]*\)/.*|\1|p' "$out" | head -n 1)
export corvanel_api_key_local=bench-key
"$corvanel" register -k bench-key >/dev/null 2>&1
posts() { grep -c 'processes' "$out" || true; }
rss_of() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# The agent runs under the helper, which prints its CPU and its waited-for children's, exact to
# the microsecond, once it has ended; /proc/<pid>/stat's 10 ms ticks are too coarse for a few
# passes. A run ends a second after its `want`-th post (its first pass, taken before the loop,
# and the pass of the first cycle both come before that first post). With `second` set, one of
# the agent's seconds lasts that many milliseconds (development environments only), so its
# passes and posts come 60 times faster than that.
agent_run() {
  local want=$1 second=${2:-} before seen now every=${3:-0}
  before=$(posts)
  rss=()
  CORVANEL_DEV_SECOND_MS=$second "$helper" cpu "$corvanel" start >"$work/agent.cpu" 2>/dev/null &
  holder_of_agent=$!
  for _ in $(seq 1 50); do agent=$(pgrep -P "$holder_of_agent" | head -n 1) && [ -n "$agent" ] && break; sleep 0.1; done
  seen=$before
  while [ "$seen" -lt $((before + want)) ]; do
    sleep 0.05
    now=$(posts)
    [ "$now" -eq "$seen" ] && continue
    seen=$now
    if [ "$every" -gt 0 ] && [ $(((now - before - 1) % every)) -eq 0 ]; then
      sleep 0.2
      rss+=("$((now - before)):$(rss_of "$agent")")
    fi
  done
  sleep 1
  rss_last=$(rss_of "$agent")
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")
  kill "$agent"
  wait "$holder_of_agent" 2>/dev/null || true
  agent=""
  holder_of_agent=""
  agent_cpu=$(awk '{printf "%.1f", ($1 + $2) / 1000}' "$work/agent.cpu")
}

# Real periods: start-up, then the CPU of the quiet minutes after it. Ten of them by default: the
# figure of two scatters by a few milliseconds a minute with the start-up run's own scatter.
if part real; then
agent_run 1
startup=$agent_cpu
echo "start-up, two passes and the first post: $startup ms CPU incl. children, $rss_last kB resident"
minutes=$(( (agent_seconds + 59) / 60 ))
agent_run $((1 + minutes))
whole=$agent_cpu
echo "then $minutes more passes and posts at the real 60 s period: $(echo "scale=1; $whole - $startup" | bc) ms" \
  "CPU incl. children, $(echo "scale=1; ($whole - $startup) / $minutes" | bc) ms per minute"
fi

# One pass and post of the running agent at each size: the periods shortened so that passes come
# every few seconds, the CPU of a run ended after its first post subtracted from that of a run
# ended BENCH_AGENT_PASSES posts later.
second=${BENCH_AGENT_SECOND_MS:-50}
passes=${BENCH_AGENT_PASSES:-10}
if part shortened; then
echo
echo "one pass and one post of the running agent (one agent second = $second ms, $passes passes):"
printf '%-10s %-30s %-26s\n' "extra" "CPU per pass and post," "node_exporter scrape CPU"
printf '%-10s %-30s %-26s\n' "processes" "incl. children (ms)" "just after (ms)"
start_exporter
for n in $sizes; do
  hold_processes "$n"
  agent_run 1 "$second"
  first=$agent_cpu
  agent_run $((1 + passes)) "$second"
  # The scrape again in the same minutes, for a comparison that machine drift does not decide.
  scrape=$(for _ in $(seq 1 "$runs"); do scrape_once; done | median)
  printf '%-10s %-30s %-26s\n' "$n" "$(echo "scale=1; ($agent_cpu - $first) / $passes" | bc)" "$scrape"
done
hold_processes 0
stop_exporter
fi

# An hour of passes (60) in minutes: resident memory after every tenth post.
if part hour; then
hour=${BENCH_HOUR_PASSES:-60}
agent_run "$hour" "$second" 10
echo
echo "resident memory over $hour passes and posts (one agent second = $second ms), post:kB"
echo "  ${rss[*]} ; end $rss_last kB, peak $hwm kB"
fi
