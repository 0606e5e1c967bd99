#!/usr/bin/env bash
# A booted Debian 12 container (systemd as PID 1, in its own PID namespace, sharing this host's
# network, so 127.0.0.1 inside is the host's loopback) to run one command in, the way the agent
# runs on a systemd host.
#
#   scripts/container.sh base [--refresh]
#       Builds the cached base system once (debootstrap of bookworm with what a booted system
#       needs), from the Debian mirror in apt's configured sources. --refresh builds it anew.
#   scripts/container.sh run [--bind SRC[:DST]]... [--chdir DIR] [--setenv NAME=VALUE]... -- CMD...
#       Builds the base if missing, boots a fresh container on a throw-away overlay of it, waits
#       until its systemd is up, runs CMD inside as root (in DIR, default /), and exits with
#       CMD's status. The container is always torn down, and nothing CMD wrote is kept, but in
#       bind-mounted directories (--bind without DST mounts SRC at the same path). Exits 2 with
#       a "container: ..." line when the container cannot be made or does not boot.
#   Example: git clone /work/main /tmp/x &&
#            scripts/container.sh run --bind /tmp/x:/src --chdir /src -- bash scripts/test.sh
#
# Certificate authorities added on this host (/usr/local/share/ca-certificates) are trusted
# inside as well. The host needs no systemd of its own: the container is not registered with systemd-machined
# and runs in the caller's cgroup (--register=no --keep-unit); CMD enters it with nsenter.
# Under a systemd (inside another such container, as scripts/test.sh's lifecycle lane is there)
# the container gets a scope of its own instead, and its writable layer is kept on a tmpfs.
# Needs root; installs debootstrap and systemd-container through apt when they are missing.
# Environment: CORVANEL_CT_CACHE (default /var/cache/corvanel-ct) holds the base,
# CORVANEL_CT_BOOT_TIMEOUT (seconds, default 120) bounds the wait for the boot.
set -euo pipefail

cache=${CORVANEL_CT_CACHE:-/var/cache/corvanel-ct}
base="$cache/bookworm-base"
boot_timeout=${CORVANEL_CT_BOOT_TIMEOUT:-120}

die() { echo "container: $*" >&2; exit 2; }
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, mounts and systemd-nspawn)"

need_tools() {
  local missing=()
  command -v debootstrap >/dev/null || missing+=(debootstrap)
  command -v systemd-nspawn >/dev/null || missing+=(systemd-container)
  command -v nsenter >/dev/null || missing+=(util-linux)
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "container: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The first URI that apt's sources give for SUITE (deb822 .sources files and one-line lists).
apt_uri() {
  local suite=$1 files=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ "${#files[@]}" -gt 0 ] || return 0
  awk -v suite="$suite" '
    function flush() {
      if (uris != "" && types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ")) {
        split(uris, u, " "); print u[1]; found = 1; exit
      }
      uris = ""; suites = ""; types = ""
    }
    FNR == 1 { flush() }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      if (tolower($1) == "uris:") { $1 = ""; uris = $0 }
      else if (tolower($1) == "suites:") { $1 = ""; suites = $0 }
      else if (tolower($1) == "types:") { $1 = ""; types = $0 }
      next
    }
    $1 == "deb" {
      i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      if ($(i + 1) == suite) { print $i; found = 1; exit }
    }
    END { if (!found) flush() }
  ' "${files[@]}"
}

build_base() {
  need_tools
  local mirror security
  mirror=$(apt_uri bookworm)
  mirror=${mirror:-http://deb.debian.org/debian}
  security=$(apt_uri bookworm-security)
  security=${security:-http://deb.debian.org/debian-security}
  mkdir -p "$cache"
  local new="$cache/bookworm-base.new"
  rm -rf "$new"
  echo "container: building the bookworm base from $mirror (once; a few minutes)"
  debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,libpam-systemd,ca-certificates,procps,iproute2,less \
    bookworm "$new" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; die "debootstrap failed; see $cache/debootstrap.log"; }
  cat >"$new/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
  # The mirror may be a dated snapshot whose Release files are past their Valid-Until.
  printf 'Acquire::Check-Valid-Until "false";\nAcquire::Check-Date "false";\n' \
    >"$new/etc/apt/apt.conf.d/99corvanel-ct"
  echo corvanel-ct >"$new/etc/hostname"
  # Empty: each boot makes a machine id of its own.
  : >"$new/etc/machine-id"
  # A console login would wait on the terminal nspawn gives the container.
  chroot "$new" systemctl mask console-getty.service getty@.service >/dev/null 2>&1 || true
  rm -rf "$new/var/cache/apt/archives/"*.deb "$new/var/lib/apt/lists/"*
  rm -rf "$base"
  mv "$new" "$base"
  echo "container: base ready at $base"
}

# State of the running container, global for the EXIT trap.
run="" root="" nspawn="" leader="" cmd=""
teardown() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # SIGRTMIN+4 asks the container's systemd to power off; then nspawn exits by itself. What
    # CMD left running is not systemd's to stop and may hold the shutdown up: killing the
    # container's PID 1 ends every process in it. The shutdown stops and continues every
    # process inside; nsenter, outside, stops itself with its child and must be continued to
    # reap it, or the container's PID namespace never ends.
    local pass
    for pass in RTMIN+4 KILL; do
      if [ -n "$leader" ]; then kill -s "$pass" "$leader" 2>/dev/null || true; fi
      for _ in $(seq 1 50); do
        if [ -n "$cmd" ]; then kill -CONT "$cmd" 2>/dev/null || true; fi
        kill -0 "$nspawn" 2>/dev/null || break
        sleep 0.2
      done
    done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  if [ -n "$nspawn" ]; then wait "$nspawn" 2>/dev/null || true; fi
  if [ -n "$root" ] && mountpoint -q "$root"; then umount "$root" || umount -l "$root" || true; fi
  if [ -n "$run" ] && mountpoint -q "$run"; then umount "$run" || umount -l "$run" || true; fi
  if [ -n "$run" ]; then rm -rf "$run"; fi
}

run_container() {
  local binds=() chdir=/ setenv=()
  while [ "$#" -gt 0 ]; do
    case $1 in
      --bind) [ "$#" -ge 2 ] || usage; binds+=("$2"); shift 2 ;;
      --chdir) [ "$#" -ge 2 ] || usage; chdir=$2; shift 2 ;;
      --setenv) [ "$#" -ge 2 ] || usage; setenv+=("$2"); shift 2 ;;
      --) shift; break ;;
      *) usage ;;
    esac
  done
  [ "$#" -gt 0 ] || usage
  need_tools
  [ -d "$base" ] || build_base

  local name status=0
  trap teardown EXIT
  trap 'exit 130' INT TERM
  run=$(mktemp -d "$cache/run-XXXXXX")
  name=corvanel-ct-${run##*run-}
  root="$run/root"
  # An overlay's upper layer cannot lie on another overlay (the cache inside a container).
  if [ "$(stat -f -c %T "$run")" = overlayfs ]; then mount -t tmpfs -o mode=0700 tmpfs "$run"; fi
  mkdir -p "$run/upper" "$run/work" "$root"
  mount -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" "$root"

  local args=(--quiet --boot --register=no --machine="$name" --directory="$root"
              --resolv-conf=replace-host --timezone=off --link-journal=no)
  # Without a systemd, nspawn stays in the caller's cgroup. Under one, the caller's cgroup may lie
  # outside its cgroup namespace (a command entered by nsenter), where nspawn cannot make its own.
  [ -d /run/systemd/system ] || args+=(--keep-unit)
  local b
  for b in "${binds[@]}"; do args+=("--bind=$b"); done
  # Started in the background with no terminal: the boot's console output goes to a log.
  systemd-nspawn "${args[@]}" </dev/null >"$run/console.log" 2>&1 &
  nspawn=$!

  # The container's PID 1 is nspawn's child whose PID in its own namespace is 1.
  local deadline=$((SECONDS + boot_timeout))
  while [ -z "$leader" ]; do
    kill -0 "$nspawn" 2>/dev/null || { cat "$run/console.log" >&2; die "systemd-nspawn exited"; }
    [ "$SECONDS" -lt "$deadline" ] || die "the container did not start within ${boot_timeout}s"
    local p
    for p in $(pgrep -P "$nspawn"); do
      if [ "$(awk '/^NSpid:/ {print $NF}' "/proc/$p/status" 2>/dev/null)" = 1 ]; then leader=$p; fi
    done
    [ -n "$leader" ] || sleep 0.2
  done

  inside() {
    nsenter --target "$leader" --all --root --wd -- \
      env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LANG=C.UTF-8 TERM="${TERM:-dumb}" container=systemd-nspawn "${setenv[@]}" \
      sh -c 'cd "$0" && exec "$@"' "$chdir" "$@"
  }
  # "degraded" (some unit failed) is still a booted system; only a boot that never settles fails.
  local state
  state=$(timeout "$boot_timeout" nsenter --target "$leader" --all --root --wd -- \
    systemctl is-system-running --wait 2>/dev/null) || true
  case $state in
    running|degraded) ;;
    *) cat "$run/console.log" >&2; die "systemd in the container did not come up (state: ${state:-none})" ;;
  esac
  [ "$state" = running ] || inside systemctl --failed --no-legend --plain >&2 || true

  # The host's network may need the certificate authorities this host added locally (an
  # intercepting proxy's, say): the container trusts them too, in its system store and in
  # Node.js (npm), which reads only its own list otherwise.
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    inside update-ca-certificates >/dev/null 2>&1 || die "update-ca-certificates failed"
    setenv+=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
  fi

  # In the background, so that a signal to this script is handled at once (the trap tears the
  # container down, which ends CMD); its standard input stays this script's.
  exec 3<&0
  inside "$@" <&3 &
  cmd=$!
  wait "$cmd" || status=$?
  return "$status"
}

case ${1:-} in
  base) shift; [ "${1:-}" = --refresh ] || [ ! -d "$base" ] || { echo "container: base present at $base"; exit 0; }
        build_base ;;
  run) shift; run_container "$@" ;;
  *) usage ;;
esac
