#!/usr/bin/env bash
# Builds the Debian package of a build directory with CPack into a temporary directory and checks
# it with dpkg-deb: control fields, the file list, the maintainer scripts, the unit, and that the
# packaged binary runs; then with lintian, where every error or warning fails the check unless
# the package's override file justifies it. Also installs the build into a DESTDIR the way
# `cmake --install` does.
# Nothing is installed on this machine. Usage: check_package.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
equals() { [ "$1" = "$2" ] || { echo "  expected: $2" >&2; echo "  actual:   $1" >&2; return 1; }; }
has_line() { grep -qxF -- "$2" "$1" || { echo "  no line '$2' in $1" >&2; return 1; }; }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  exit 1
fi
deb=$(ls "$work"/out/corvanel_*.deb)
echo "package: $(basename "$deb")"

# Control fields: the name the self-update installs, the build's version, computed dependencies.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
check "Package field" equals "$(dpkg-deb -f "$deb" Package)" corvanel
check "Version field" equals "$(dpkg-deb -f "$deb" Version)" "$version"
check "Architecture field" equals "$(dpkg-deb -f "$deb" Architecture)" "$(dpkg --print-architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
# libcurl (every post) and procps (`ps`, every pass) are needed; the database clients only by
# their integrations. The libraries loaded at run time carry the version their symbols files
# give for the functions used, never this machine's exact (point-release) version.
check "Depends names libcurl4" grep -qE "(^|, )libcurl4 \(>= [^)]+\)" <<<"$depends"
check "Depends names procps" grep -qE "(^|, )procps(,|$)" <<<"$depends"
for package in libmariadb3 libpq5; do
  check "Recommends names $package" grep -qE "(^|, )$package \(>= [^)]+\)" <<<"$recommends"
  check "Depends leaves out $package" bash -c "! grep -qE '(^|, )$package( |,|$)' <<<'$depends'"
done
for entry in $(grep -oE '[a-z0-9.+-]+ \(>= [^)]+\)' <<<"$depends, $recommends" | tr ' ' '~'); do
  package=${entry%%~*}
  wanted=$(sed -E 's/.*\(>=~([^)]+)\)/\1/' <<<"$entry")
  check "$package needs no newer than this machine's" \
    dpkg --compare-versions "$wanted" le "$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null || echo 0)"
  check "$package version is not a point release or security update" \
    bash -c "! grep -qE 'deb[0-9]+u[0-9]+' <<<'$wanted'"
done
check "Description without list separators" bash -c "! dpkg-deb -f '$deb' Description | grep -q ';'"
check "Maintainer field" equals "$(dpkg-deb -f "$deb" Maintainer)" "Velmoria <support@velmoria.com>"

# Files: exactly these (directories aside), owned by root, with their modes.
dpkg-deb -c "$deb" | tee "$work/contents.txt"
awk '$1 !~ /^d/ {print $1, $2, $6}' "$work/contents.txt" | sort -k3 >"$work/files.txt"
expected_files="-rwxr-xr-x root/root ./usr/bin/corvanel
-rwxr-xr-x root/root ./usr/lib/corvanel/guarded-upgrade
-rw-r--r-- root/root ./usr/lib/systemd/system/corvanel.service
-rw-r--r-- root/root ./usr/share/bash-completion/completions/corvanel
-rw-r--r-- root/root ./usr/share/doc/corvanel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/corvanel/copyright
-rw-r--r-- root/root ./usr/share/man/man1/corvanel.1.gz"
check "file list" equals "$(cat "$work/files.txt")" "$(sort -k3 <<<"$expected_files")"

# Maintainer scripts: present, executable, valid shell; the service is enabled through
# deb-systemd-helper, restarted only on upgrade (try-restart) and stopped only on removal.
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  check "$script executable" test -x "$work/control/$script"
  check "$script syntax" sh -n "$work/control/$script"
done
check "postinst try-restart on upgrade" grep -q 'deb-systemd-invoke try-restart corvanel.service' \
  "$work/control/postinst"
check "postinst enable on install" grep -q 'deb-systemd-helper enable corvanel.service' \
  "$work/control/postinst"
check "prerm stops only on remove" grep -q '"$1" = "remove"' "$work/control/prerm"
check "prerm stops through deb-systemd-invoke" grep -q 'deb-systemd-invoke stop corvanel.service' \
  "$work/control/prerm"
# Purge forgets the server; removal without purge keeps its identity.
check "postrm purges /etc/corvanel" grep -qE '^ +rm -rf /etc/corvanel ' "$work/control/postrm"
check "postrm removes files only on purge" \
  bash -c "[ \"\$(grep -c 'rm -rf' '$work/control/postrm')\" = 1 ] && grep -B12 'rm -rf' '$work/control/postrm' | grep -q '\"\$1\" = \"purge\"'"

# The unit as installed.
dpkg-deb -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/corvanel.service"
for line in "Type=forking" "PIDFile=/run/corvanel.pid" "ExecStart=/usr/bin/corvanel start -d" \
  "KillMode=mixed" "Restart=on-failure" "ConditionFileNotEmpty=/etc/corvanel/corvanel.conf" \
  "WantedBy=multi-user.target" "Documentation=man:corvanel(1) https://velmoria.com" "UMask=0077" \
  "LimitCORE=0" "NoNewPrivileges=yes" "ProtectSystem=strict"; do
  check "unit: $line" has_line "$unit" "$line"
done
for line in "PrivateDevices=yes" "ProtectProc=invisible" "PrivateNetwork=yes" "ProtectClock=yes"; do
  check "unit without $line (collectors need it)" bash -c "! grep -qxF '$line' '$unit'"
done

# The packaged (stripped) binary runs; its start-up stays in a temporary development home.
home="$work/home"
mkdir -p "$home"
check "packaged binary runs" equals \
  "$(env -i PATH=/usr/bin:/bin corvanel_app_env=localRemote CORVANEL_DEV_HOME="$home" \
    "$work/root/usr/bin/corvanel" version -f)" "$version"

# Those libraries (and the thirty they bring) are not loaded when the binary starts.
needed=$(readelf -d "$work/root/usr/bin/corvanel" | grep NEEDED || true)
check "libcurl and the database clients not linked" \
  bash -c "! grep -qE 'libcurl|libmariadb|libpq' <<<'$needed'"

# The manual page and the completion script as packaged are the build's.
check "man page" cmp -s "$work/root/usr/share/man/man1/corvanel.1.gz" "$build/corvanel.1.gz"
check "completion" cmp -s "$work/root/usr/share/bash-completion/completions/corvanel" \
  "$build/corvanel.bash-completion"

# lintian: any error or warning fails, except those the override file justifies (lintian
# applies it itself). Its whole report is printed for the record.
if ! command -v lintian >/dev/null; then
  echo "FAILED: lintian is not installed (scripts/setup-tests.sh installs it)" >&2
  failures=$((failures + 1))
else
  lintian_ok=0
  lintian --fail-on error,warning --show-overrides "$deb" >"$work/lintian.txt" 2>&1 || lintian_ok=$?
  grep -v 'running with root privileges' "$work/lintian.txt" || true
  check "lintian reports no unjustified error or warning" equals "$lintian_ok" 0
fi

# `cmake --install` into a DESTDIR places the same files.
DESTDIR="$work/dest" cmake --install "$build" --prefix /usr >/dev/null
check "install: binary" test -x "$work/dest/usr/bin/corvanel"
check "install: guarded upgrade" test -x "$work/dest/usr/lib/corvanel/guarded-upgrade"
check "guarded upgrade syntax" sh -n "$work/root/usr/lib/corvanel/guarded-upgrade"
check "install: unit" cmp -s "$work/dest/usr/lib/systemd/system/corvanel.service" "$unit"
check "install: man page" cmp -s "$work/dest/usr/share/man/man1/corvanel.1.gz" \
  "$build/corvanel.1.gz"
check "install: completion" test -f "$work/dest/usr/share/bash-completion/completions/corvanel"
check "install: copyright" test -f "$work/dest/usr/share/doc/corvanel/copyright"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
