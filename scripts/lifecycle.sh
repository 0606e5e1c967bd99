#!/usr/bin/env bash
# The lifecycle lane: the agent as an operator runs it on a systemd host, in a booted Debian 12
# container (scripts/container.sh), against the package built from this checkout.
#   scripts/lifecycle.sh [BUILD_DIR]     (default: build; needs corvanel-local-receiver built)
# Here, on the host: the package of BUILD_DIR; a next version built from the same tree
# (BUILD_DIR-lane-next) and one whose binary cannot start; a package repository and the stand-in
# service (the local receiver), both on loopback, which the container shares. Inside, step by
# step (scripts/lifecycle-inside.sh): install, register, integrate nginx, PostgreSQL over its
# sockets in /tmp and /run, docker (Debian's client, a stand-in engine on /run/docker.sock) and
# disk health (smartctl; no raw disk in the container), start, the first post,
# restart/stop/kill -9, the self-update to the next version, the rollback from the broken one,
# remove and purge. Each step prints "ok" or "FAILED" with its figure; the exit status is the
# number of failed steps (0: all passed). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
started=$SECONDS

work=$(mktemp -d /tmp/corvanel-lane-XXXXXX)
receiver_pid="" repo_pid="" watcher_pid=""
cleanup() {
  for p in $watcher_pid $repo_pid $receiver_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
say() { echo "lane: $*"; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
next="$version.1"
broken="$version.2"
mkdir -p "$work/pkgs" "$work/repo/next" "$work/repo/broken" "$work/posts" "$work/ctl"

# The packages: this checkout's, the next version (same tree, another version number) and a
# later one whose binary is cut short (exec fails: "Exec format error").
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
cp "$work"/cpack/corvanel_"$version"_*.deb "$work/pkgs/"
nextdir="$build-lane-next"
cmake -S "$root" -B "$nextdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANEL_VERSION="$next" \
  -DCORVANEL_TESTS=OFF -DCORVANEL_BENCHMARKS=OFF >"$work/next-cmake.log" 2>&1 ||
  { cat "$work/next-cmake.log"; exit 1; }
ninja -C "$nextdir" corvanel corvanel_docs corvanel_runtime_symbols >"$work/next-build.log" 2>&1 ||
  { tail -n 30 "$work/next-build.log"; exit 1; }
cpack -G DEB --config "$nextdir/CPackConfig.cmake" -B "$work/cpack-next" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
cp "$work"/cpack-next/corvanel_"$next"_*.deb "$work/repo/next/"
tree="$work/broken-tree"
dpkg-deb -R "$work"/repo/next/corvanel_*.deb "$tree"
sed -i "s/^Version: .*/Version: $broken/" "$tree/DEBIAN/control"
head -c 4096 "$tree/usr/bin/corvanel" >"$tree/corvanel.cut" && mv "$tree/corvanel.cut" "$tree/usr/bin/corvanel"
chmod 0755 "$tree/usr/bin/corvanel"
(cd "$tree" && find usr -type f -exec md5sum {} + >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$tree" "$work/repo/broken/corvanel_${broken}_amd64.deb" >/dev/null
for d in next broken; do (cd "$work/repo/$d" && dpkg-scanpackages -m . >Packages 2>/dev/null); done
say "packages: $(cd "$work" && ls pkgs repo/next repo/broken | grep '\.deb$' | tr '\n' ' ')"

# The repository and the stand-in service on loopback, on free ports.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
repo_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/repo" "$repo_port" >"$work/repo.log" 2>&1 &
repo_pid=$!
"$build/tools/corvanel-local-receiver" --port 0 --save "$work/posts" >"$work/receiver.log" 2>&1 &
receiver_pid=$!
for _ in $(seq 1 50); do grep -q 'listening on' "$work/receiver.log" && break; sleep 0.1; done
core_port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/receiver.log")
[ -n "$core_port" ] || { cat "$work/receiver.log"; exit 1; }
# The container cannot signal a host process: it asks through files in the shared directory.
(
  while kill -0 "$receiver_pid" 2>/dev/null; do
    if [ -e "$work/ctl/update-on" ]; then rm -f "$work/ctl/update-on"; kill -USR1 "$receiver_pid"; fi
    if [ -e "$work/ctl/update-off" ]; then rm -f "$work/ctl/update-off"; kill -USR2 "$receiver_pid"; fi
    sleep 0.2
  done
) &
watcher_pid=$!
say "stand-in service on 127.0.0.1:$core_port, repository on 127.0.0.1:$repo_port"
say "preparation took $((SECONDS - started)) s"

cp scripts/lifecycle-inside.sh "$work/inside.sh"
status=0
bash scripts/container.sh run --bind "$work:/lane" \
  --setenv LANE_CORE_PORT="$core_port" --setenv LANE_REPO_PORT="$repo_port" \
  --setenv LANE_VERSION="$version" --setenv LANE_NEXT="$next" --setenv LANE_BROKEN="$broken" \
  -- bash /lane/inside.sh || status=$?
say "receiver's last lines:"
tail -n 5 "$work/receiver.log" | sed 's/^/  /'
say "lane took $((SECONDS - started)) s, exit status $status"
exit "$status"
