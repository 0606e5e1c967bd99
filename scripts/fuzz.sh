#!/usr/bin/env bash
# Builds the parsers' fuzz targets with clang-16 and libFuzzer (ASan + UBSan) in build-fuzz/ and
# runs each one, one at a time, for a fixed time. Seeds come from tests/fixtures (see
# fuzz/targets.txt) and tests/fixtures/fuzz/<target>/; the growing corpus stays in
# build-fuzz/corpus/<target>/ and crashing inputs land in build-fuzz/crashes/<target>/.
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     # default 120 s, every target
#
# Ends with a table: target, executions, coverage (cov/ft of libFuzzer's last status line), and
# crashes; exits 1 when a target crashed. A crash worth keeping goes to
# tests/fixtures/fuzz/<target>/ once fixed, where the normal test suite replays it.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-120}
shift || true

# Run by hand only, so the normal setup does not install the fuzzing toolchain.
need=()
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: missing ${need[*]}; installing them needs root" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
bash scripts/setup.sh

out=$root/build-fuzz
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCORVANEL_FUZZ=ON -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCHMARKS=OFF >/dev/null

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  while read -r name _; do targets+=("$name"); done < <(grep '^[a-z]' fuzz/targets.txt)
fi
ninja -C "$out" "${targets[@]/#/fuzz_}"

# One target at a time, one job each, so the machine stays usable for others. A leak, an input
# slower than 10 s or one using over 2 GB counts as a crash. Inputs may grow to the largest
# answer the agent accepts (the HTTP body cap, 16 MiB; files and command outputs are capped
# lower), so that a fault only a large answer shows can be found.
max_len=$((16 << 20))
results=()
status=0
for name in "${targets[@]}"; do
  seeds=()
  for dir in $(awk -v t="$name" '$1 == t { for (i = 2; i <= NF; i++) print $i }' fuzz/targets.txt); do
    seeds+=("tests/fixtures/$dir")
  done
  [ -d "tests/fixtures/fuzz/$name" ] && seeds+=("tests/fixtures/fuzz/$name")
  corpus=$out/corpus/$name
  crashes=$out/crashes/$name
  mkdir -p "$corpus" "$crashes"
  log=$out/$name.log
  echo "fuzz: $name for ${seconds}s"
  # Seeds that are files (not folders) are copied in: libFuzzer takes folders only.
  seedDirs=()
  for s in "${seeds[@]}"; do
    if [ -f "$s" ]; then cp "$s" "$corpus/"; else seedDirs+=("$s"); fi
  done
  set +e
  "$out/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$corpus" "${seedDirs[@]}" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  found=$(find "$crashes" -type f | wc -l)
  [ "$rc" -ne 0 ] && status=1
  results+=("$(printf '%-16s %12s %8s %8s %8s %5s' "$name" "${execs:-?}" "${cov:-?}" \
    "${ft:-?}" "$found" "$rc")")
done

printf '\n%-16s %12s %8s %8s %8s %5s\n' target executions cov ft crashes exit
printf '%s\n' "${results[@]}"
exit $status
