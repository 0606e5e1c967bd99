# Sourced by scripts/setup.sh and scripts/setup-tests.sh: installs the Debian packages of a list
# that are missing, and leaves the machine's services as they were.
#
#   install_missing TAG WHAT PACKAGE...
#
# Prints nothing when every package is installed. Otherwise says in one line what it installs
# and installs it with apt-get (as root), refusing any removal apt would make to do so. Services
# of the packages it installs are not started (policy-rc.d, where none is set already), and any
# of their units or init scripts that the install started or enabled anyway is stopped and
# disabled: the tests start their own instances on private ports. Nothing that was installed,
# running or enabled before is touched.

install_missing() {
  local tag=$1 what=$2
  shift 2
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$tag: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "$tag: installing $what: ${missing[*]}"

  local systemd=false
  [ -d /run/systemd/system ] && systemd=true
  local before_packages before_active before_enabled
  before_packages=$(installed_packages)
  before_active=$(active_services "$systemd")
  before_enabled=$(enabled_services "$systemd")

  # Ask maintainer scripts not to start what they install (exit 101: "action forbidden").
  local policy=/usr/sbin/policy-rc.d own_policy=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=true
  fi
  local status=0
  export DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes
  apt-get update -qq && apt-get install -y -qq --no-install-recommends --no-remove \
    "${missing[@]}" >/dev/null || status=$?
  if $own_policy; then rm -f "$policy"; fi
  [ "$status" -eq 0 ] || { echo "$tag: apt-get failed (status $status)" >&2; exit 1; }

  local new unit
  new=$(comm -13 <(echo "$before_packages") <(installed_packages))
  for unit in $(services_of "$systemd" $new); do
    if $systemd; then
      if systemctl is-active -q "$unit" && ! grep -qxF "$unit" <<<"$before_active"; then
        systemctl stop "$unit" >/dev/null 2>&1 || true
      fi
      if systemctl is-enabled -q "$unit" 2>/dev/null && ! grep -qxF "$unit" <<<"$before_enabled"; then
        systemctl disable "$unit" >/dev/null 2>&1 || true
      fi
    else
      if ! grep -qxF "$unit" <<<"$before_active" && service "$unit" status >/dev/null 2>&1; then
        service "$unit" stop >/dev/null 2>&1 || true
      fi
      if ! grep -qxF "$unit" <<<"$before_enabled" && sysv_enabled "$unit"; then
        update-rc.d "$unit" disable >/dev/null 2>&1 || true
      fi
    fi
  done
}

installed_packages() {
  dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 == "installed" {print $2}' | sort -u
}

# Units (systemd) or init scripts (otherwise) that the given packages ship. Template units
# (name@.service) stand for their running instances.
services_of() {
  local systemd=$1
  shift
  [ "$#" -gt 0 ] || return 0
  local files
  files=$(dpkg-query -L "$@" 2>/dev/null || true)
  if $systemd; then
    local unit
    for unit in $(grep -E '^(/usr)?/lib/systemd/system/[^/]+\.(service|socket|timer)$' <<<"$files" |
                  xargs -r -n1 basename | sort -u); do
      case $unit in
        *@.*) systemctl list-units --plain --no-legend --state=active "${unit/@./@*.}" 2>/dev/null |
                awk '{print $1}' ;;
        *) echo "$unit" ;;
      esac
    done
  else
    grep -E '^/etc/init\.d/[^/]+$' <<<"$files" | xargs -r -n1 basename | sort -u
  fi
}

active_services() {
  if $1; then
    systemctl list-units --all --plain --no-legend --state=active 2>/dev/null | awk '{print $1}'
  else
    local script
    for script in /etc/init.d/*; do
      [ -x "$script" ] || continue
      service "$(basename "$script")" status >/dev/null 2>&1 && basename "$script"
    done
  fi
  return 0
}

enabled_services() {
  if $1; then
    systemctl list-unit-files --plain --no-legend --state=enabled,enabled-runtime 2>/dev/null |
      awk '{print $1}'
  else
    local script
    for script in /etc/init.d/*; do
      sysv_enabled "$(basename "$script")" && basename "$script"
    done
  fi
  return 0
}

# An init script starts at boot when a runlevel directory holds a start link for it.
sysv_enabled() {
  compgen -G "/etc/rc[2-5].d/S[0-9][0-9]$1" >/dev/null
}
