#!/usr/bin/env bash
# The lifecycle lane's steps inside the booted container (run by scripts/lifecycle.sh, which
# binds its work directory at /lane: pkgs/, repo/, posts/ (the stand-in's received payloads),
# ctl/ (requests to the host side)). Environment: LANE_CORE_PORT, LANE_REPO_PORT, LANE_VERSION,
# LANE_NEXT, LANE_BROKEN. Exit status: the number of failed steps.
set -uo pipefail
export DEBIAN_FRONTEND=noninteractive
failed=0
t0=$SECONDS
log=/var/log/corvanel/corvanel.log
core="http://127.0.0.1:$LANE_CORE_PORT/corvanel-api/v2/"

step() {  # step NAME RESULT(0/1) FIGURE
  local mark=ok
  if [ "$2" -ne 0 ]; then mark=FAILED; failed=$((failed + 1)); fi
  printf '%-7s %-58s %s [%ss]\n' "$mark" "$1" "$3" "$((SECONDS - t0))"
}
check() { "$@" >/dev/null 2>&1 && echo 0 || echo 1; }
posts() { ls /lane/posts | wc -l; }
have_posts() { [ "$(posts)" -ge "$1" ]; }
latest_post() { ls /lane/posts | sort -n | tail -n 1 | sed 's|^|/lane/posts/|'; }
wait_for() {  # wait_for SECONDS COMMAND...: 0 once COMMAND succeeds
  local end=$((SECONDS + $1)); shift
  while [ "$SECONDS" -lt "$end" ]; do "$@" >/dev/null 2>&1 && return 0; sleep 1; done
  return 1
}
post_from() { [ -n "$(ls /lane/posts)" ] && [ "$(jq -r .version "$(latest_post)")" = "$1" ]; }
main_pid() { systemctl show -p MainPID --value corvanel; }
count() { grep -c -F -- "$1" "$2" 2>/dev/null || true; }

# 1. Install from this checkout's package, with Debian 12's published packages.
apt-get update -qq >/tmp/apt.log 2>&1
apt-get install -y -qq jq >>/tmp/apt.log 2>&1
apt-get install -y -qq /lane/pkgs/corvanel_"$LANE_VERSION"_*.deb >>/tmp/apt.log 2>&1
r=$?
step "apt install ./corvanel_${LANE_VERSION}.deb" "$r" "exit $r, $(dpkg-query -W -f='${Version}' corvanel)"
[ "$r" -eq 0 ] || { tail -n 20 /tmp/apt.log; exit 1; }
step "unit enabled, not started before registration" \
  "$(check test "$(systemctl is-enabled corvanel)/$(systemctl is-active corvanel)" = enabled/inactive)" \
  "$(systemctl is-enabled corvanel)/$(systemctl is-active corvanel)"
exposure=$(systemd-analyze security corvanel.service 2>/dev/null | sed -n 's/.*Overall exposure level for corvanel.service: \([0-9.]*\).*/\1/p')
step "systemd-analyze security <= 4.0" "$(check awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 4.0) }')" \
  "exposure ${exposure:-unknown}"

# 2. The stand-in service on the host's loopback, for the command line and the service. The lane
# shortens the restart delay and the new version's proof time to fit its time budget.
mkdir -p /etc/systemd/system/corvanel.service.d
cat >/etc/systemd/system/corvanel.service.d/lane.conf <<EOF
[Service]
Environment=corvanel_core_url=$core
Environment=CORVANEL_UPGRADE_PROOF_SECONDS=45
RestartSec=2
EOF
systemctl daemon-reload
corvanel_core_url=$core corvanel register -k lane-api-key >/tmp/register.log 2>&1
r=$?
uid=$(sed -n 's/^uid=//p' /etc/corvanel/corvanel.conf 2>/dev/null)
step "register against the stand-in service" "$( [ "$r" -eq 0 ] && [ -n "$uid" ]; echo $?)" "exit $r, uid ${uid:0:12}..."

# 3. A real nginx with a status page on a loopback port, integrated right after registering.
nginx_port=$(( (RANDOM % 20000) + 30000 ))
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
apt-get install -y -qq nginx-light >>/tmp/apt.log 2>&1 || apt-get install -y -qq nginx >>/tmp/apt.log 2>&1
rm -f /usr/sbin/policy-rc.d /etc/nginx/sites-enabled/default
cat >/etc/nginx/conf.d/lane.conf <<EOF
server {
  listen 127.0.0.1:$nginx_port;
  location = /status { stub_status; }
}
EOF
systemctl restart nginx
printf '2\nhttp://127.0.0.1:%s/status\n' "$nginx_port" | corvanel integrate >/tmp/integrate.log 2>&1
r=$?
step "integrate nginx (status page on 127.0.0.1:$nginx_port)" "$r" "exit $r: $(tail -n 1 /tmp/integrate.log)"
printf '9\n' | corvanel integrate >/tmp/integrate.log 2>&1
r=$?
step "integrate the socket tables" "$r" "exit $r: $(tail -n 1 /tmp/integrate.log)"

# 4. Start; the first post; what it carries.
systemctl start corvanel
r=$?
step "systemctl start corvanel" "$r" "$(systemctl is-active corvanel), pid $(main_pid)"
wait_for 150 have_posts 1
r=$?
step "the first post arrives" "$r" "$(posts) post(s), $(stat -c %s "$(latest_post)" 2>/dev/null) bytes"
first=/lane/posts/1.json
# The payload title-cases unit names (a capital after each separator): compared in lower case.
systemctl --type=service -a --no-legend --plain | awk '{print tolower($1)}' | sort >/tmp/systemctl-services
jq -r '.data.services[].name | ascii_downcase' "$first" 2>/dev/null | sort >/tmp/posted-services
diff /tmp/posted-services /tmp/systemctl-services >/tmp/services.diff
r=$?
step "posted services equal systemctl's list" "$r" "$(wc -l </tmp/posted-services) posted, $(wc -l </tmp/systemctl-services) listed"
[ "$r" -eq 0 ] || sed 's/^/    /' /tmp/services.diff
nginx_status=$(jq -r '.data.integrations_status[] | select(.type_id | ascii_downcase == "nginx") | .status' "$first" 2>/dev/null)
step "nginx status 1 in the post" "$(check test "$nginx_status" = 1)" "status ${nginx_status:-absent}"
# Collectors under the unit's sandbox: other users' processes (nginx workers, messagebus), the
# service manager over D-Bus (above), the journal.
users=$(jq -r '[.data.all_processes[].username] | unique | join(",")' "$first" 2>/dev/null)
step "processes of every user in the post" "$(check grep -q 'www-data' <<<"$users")" "users: $users"
# The socket table names the owner of nginx's listening socket: the agent read the descriptors of
# a process of another user (nginx's master runs as root with every capability, its workers as
# www-data), which needs CAP_SYS_PTRACE in the unit's bounding set.
owner=$(jq -r --arg p "$nginx_port" '[.data.netstat.ports[]? | select((.local_port | tostring) == $p) | "\(.pid)/\(.program_name)"] | unique | join(",")' "$first" 2>/dev/null)
step "socket table names the listener's process" "$(check grep -q '^[1-9][0-9]*/nginx' <<<"$owner")" "port $nginx_port: ${owner:-none}"
corvanel status >/tmp/status.txt 2>&1
r=$?
step "corvanel status says running" "$( [ "$r" -eq 0 ] && grep -q 'running' /tmp/status.txt; echo $?)" \
  "exit $r: $(head -n 1 /tmp/status.txt)"
journal=$(journalctl -u corvanel --no-pager -o cat 2>/dev/null | grep -c 'daemon started [0-9]')
step "the daemon's lines in the journal" "$(check test "$journal" -ge 1)" "$journal 'daemon started' line(s)"

# 5. Restart and stop end the daemon cleanly; after kill -9 systemd starts it again.
terminated=$(count 'daemon terminated' "$log")
pid=$(main_pid)
systemctl restart corvanel
wait_for 20 test "$(count 'daemon terminated' "$log")" -gt "$terminated"
step "systemctl restart ends the daemon cleanly" "$( [ "$(count 'daemon terminated' "$log")" -gt "$terminated" ] && [ "$(main_pid)" != "$pid" ]; echo $?)" \
  "pid $pid -> $(main_pid), 'daemon terminated' logged"
terminated=$(count 'daemon terminated' "$log")
systemctl stop corvanel
step "systemctl stop ends the daemon cleanly" "$(check test "$(count 'daemon terminated' "$log")" -gt "$terminated")" \
  "$(systemctl is-active corvanel), 'daemon terminated' logged"
kills=$(journalctl -u corvanel --no-pager -o cat | grep -c -i 'sigkill' || true)
step "no SIGKILL from systemd" "$(check test "$kills" -eq 0)" "$kills SIGKILL line(s) in the journal"
systemctl start corvanel
pid=$(main_pid)
kill -9 "$pid"
wait_for 30 sh -c "[ \"\$(systemctl show -p MainPID --value corvanel)\" != 0 ] && [ \"\$(systemctl show -p MainPID --value corvanel)\" != $pid ] && systemctl is-active -q corvanel"
r=$?
step "after kill -9 systemd restarts the agent" "$r" "pid $pid -> $(main_pid)"

# 6. The self-update: the stand-in asks for it, the repository holds the next version.
echo "deb [trusted=yes] http://127.0.0.1:$LANE_REPO_PORT/next ./" >/etc/apt/sources.list.d/lane.list
before=$(posts)
touch /lane/ctl/update-on
wait_for 240 post_from "$LANE_NEXT"
r=$?
step "the agent upgrades itself; the new version posts" "$r" \
  "$(dpkg-query -W -f='${Version}' corvanel), posts $before -> $(posts)"
wait_for 60 sh -c '! systemctl is-active -q corvanel-update'
step "the guarded upgrade ends with its proof" "$(check test ! -e /var/corvanel/self-update/pending -a ! -e /var/corvanel/self-update/failed)" \
  "$(journalctl -u corvanel-update --no-pager -o cat | grep 'guarded-upgrade' | tail -n 1)"
step "identity unchanged" "$(check test "$(sed -n 's/^uid=//p' /etc/corvanel/corvanel.conf)" = "$uid")" "uid ${uid:0:12}..."
upgrades=$(grep -c 'Unpacking corvanel' /var/log/apt/term.log 2>/dev/null || true)
sleep 65
step "only one upgrade" "$(check test "$(grep -c 'Unpacking corvanel' /var/log/apt/term.log)" -eq "$upgrades" -a "$(dpkg-query -W -f='${Version}' corvanel)" = "$LANE_NEXT")" \
  "$(count 'trying to update corvanel...' "$log") attempt line(s), version $(dpkg-query -W -f='${Version}' corvanel)"

# 7. Rollback: a later version whose binary cannot start. The day's limit is cleared by hand and
# the agent restarted, so that this lane can try again at once.
echo "deb [trusted=yes] http://127.0.0.1:$LANE_REPO_PORT/broken ./" >/etc/apt/sources.list.d/lane.list
systemctl stop corvanel
rm -f /var/corvanel/localstorage/last_update_attempt
systemctl start corvanel
wait_for 240 test -e /var/corvanel/self-update/failed
wait_for 60 sh -c '! systemctl is-active -q corvanel-update'
step "a next version that cannot start is rolled back" "$(check test "$(dpkg-query -W -f='${Version}' corvanel)" = "$LANE_NEXT")" \
  "$(dpkg-query -W -f='${Version}' corvanel): $(cat /var/corvanel/self-update/failed 2>/dev/null)"
rolled=$(posts)
wait_for 150 have_posts $((rolled + 1))
step "the restored version posts" "$(check post_from "$LANE_NEXT")" "posts $rolled -> $(posts), version $(jq -r .version "$(latest_post)")"
corvanel status >/tmp/status.txt 2>&1
step "status shows the failed upgrade" "$(check grep -q '^self-update.*failed' /tmp/status.txt)" \
  "$(grep '^self-update' /tmp/status.txt | cut -c1-100)"
wait_for 70 grep -q 'self-update to .* failed' "$log"
step "the failure is logged" "$(check grep -q 'self-update to .* failed' "$log")" "$(grep -c 'self-update to .* failed' "$log") line(s)"
attempts=$(count 'trying to update corvanel...' "$log")
wait_for 70 have_posts $((rolled + 2))
step "the next attempt waits a day" "$(check test "$(count 'trying to update corvanel...' "$log")" -eq "$attempts")" \
  "$attempts attempt line(s) before and after a further post"
touch /lane/ctl/update-off

# 8. Remove keeps the identity; purge leaves nothing.
apt-get remove -y -qq corvanel >>/tmp/apt.log 2>&1
step "apt remove keeps the identity" "$(check grep -q "^uid=$uid" /etc/corvanel/corvanel.conf)" "$(ls /etc/corvanel | tr '\n' ' ')"
apt-get purge -y -qq corvanel >>/tmp/apt.log 2>&1
left=$(find /etc/corvanel /var/corvanel /var/log/corvanel 2>/dev/null | wc -l)
step "apt purge leaves nothing behind" "$(check test "$left" -eq 0)" "$left path(s) left"

echo "exposure: ${exposure:-unknown}; steps failed: $failed; inside the container: $((SECONDS - t0)) s"
exit "$failed"
