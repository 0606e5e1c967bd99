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

# Control fields: the name the self-update installs, the project's version, computed dependencies.
check "Package field" equals "$(dpkg-deb -f "$deb" Package)" corvanel
check "Version field" equals "$(dpkg-deb -f "$deb" Version)" 2.8.2
check "Architecture field" equals "$(dpkg-deb -f "$deb" Architecture)" "$(dpkg --print-architecture)"
# libcurl and the database clients are loaded at run time, so dpkg-shlibdeps cannot see them: the
# build names their packages itself.
for package in libcurl4 libmariadb3 libpq5; do
  check "Depends names $package" grep -qE "(^|, )$package( |,|$)" <<<"$(dpkg-deb -f "$deb" Depends)"
done
check "Description without list separators" bash -c "! dpkg-deb -f '$deb' Description | grep -q ';'"
check "Maintainer field" equals "$(dpkg-deb -f "$deb" Maintainer)" "Velmoria <support@velmoria.com>"

# Files: exactly these (directories aside), owned by root, with their modes.
dpkg-deb -c "$deb" | tee "$work/contents.txt"
awk '$1 !~ /^d/ {print $1, $2, $6}' "$work/contents.txt" | sort -k3 >"$work/files.txt"
expected_files="-rwxr-xr-x root/root ./usr/bin/corvanel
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
check "postrm keeps the identity" bash -c "! grep -qE 'rm .*/etc/corvanel' '$work/control/postrm'"

# The unit as installed.
dpkg-deb -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/corvanel.service"
for line in "Type=forking" "PIDFile=/run/corvanel.pid" "ExecStart=/usr/bin/corvanel start -d" \
  "KillMode=mixed" "Restart=on-failure" "ConditionFileNotEmpty=/etc/corvanel/corvanel.conf" \
  "WantedBy=multi-user.target"; do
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
    "$work/root/usr/bin/corvanel" version -f)" 2.8.2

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
