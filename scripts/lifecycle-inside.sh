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
# The servers of the socket, docker and disk steps (section 3a); none starts on its own.
apt-get install -y -qq --no-install-recommends postgresql docker.io smartmontools python3 >>/tmp/apt.log 2>&1
r=$?
step "apt install postgresql docker.io smartmontools" "$r" "exit $r"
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

# 3a. Collectors that reach root-only places, set up before the start so the first post carries
# them. PostgreSQL listens on no TCP port, only on sockets in /run/postgresql and /tmp, each
# srwx------ postgres: the agent reaches one only with CAP_DAC_OVERRIDE and without a private /tmp.
pg_conf=$(ls -d /etc/postgresql/*/main | head -n 1)
cat >"$pg_conf/conf.d/lane.conf" <<PG
listen_addresses = ''
unix_socket_directories = '/run/postgresql,/tmp'
unix_socket_permissions = 0700
PG
sed -i '1i local all lane scram-sha-256' "$pg_conf/pg_hba.conf"
systemctl start "postgresql@$(basename "$(dirname "$pg_conf")")-main"
wait_for 30 runuser -u postgres -- pg_isready -q -h /tmp
runuser -u postgres -- psql -q -h /run/postgresql -c "CREATE ROLE lane LOGIN PASSWORD 'lane-pg-pw' IN ROLE pg_monitor" >/tmp/pg.log 2>&1
pg_socket() { stat -c '%A %U %n' "$1"/.s.PGSQL.5432 2>/dev/null || echo "no socket in $1"; }
printf '12\n/tmp\n5432\nlane\nlane-pg-pw\n1\n' | corvanel integrate >/tmp/integrate.log 2>&1
r=$?
step "integrate postgresql over its socket in /tmp" "$r" "exit $r: $(pg_socket /tmp)"
# The docker client is Debian's; its engine cannot run in this container (no cgroup delegation,
# iptables or overlay mounts), so a stand-in answers the engine API on /run/docker.sock, owned
# and moded as the engine's own (root:docker 0660), with one network named lane-standin.
systemctl mask -q --now docker.socket docker.service containerd.service 2>/dev/null
rm -f /run/docker.sock
cat >/usr/local/lib/lane-docker-engine.py <<'PY'
import json, os, socketserver, sys, time
from http.server import BaseHTTPRequestHandler
path, log = sys.argv[1], open(sys.argv[2], "a", buffering=1)
NET = {"Name": "lane-standin", "Id": "5a1e5a1e5a1e" * 5 + "5a1e", "Created": "2027-01-01T00:00:00Z",
       "Scope": "local", "Driver": "bridge", "EnableIPv6": False, "Internal": False,
       "Attachable": False, "Ingress": False, "IPAM": {"Driver": "default", "Config": []},
       "Containers": {}, "Options": {}, "Labels": {}}
ANSWERS = {"/containers/json": [], "/images/json": [], "/networks": [NET],
           "/volumes": {"Volumes": [], "Warnings": []},
           "/system/df": {"LayersSize": 0, "Images": [], "Containers": [], "Volumes": [], "BuildCache": []},
           "/version": {"Version": "20.10.24", "ApiVersion": "1.41", "Os": "linux", "Arch": "amd64"},
           "/info": {"ServerVersion": "20.10.24", "OSType": "linux"}}
class Engine(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def answer(self, head):
        route = self.path.split("?")[0]
        if route.startswith("/v1."): route = "/" + route.split("/", 2)[2]
        log.write(f"{self.command} {self.path} {self.headers.get('User-Agent', '')}\n")
        if route == "/_ping":
            body, code = b"OK", 200
        elif route == "/events":  # the stats command listens for events; none come
            self.send_response(200); self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked"); self.end_headers(); self.wfile.flush()
            time.sleep(2); return
        elif route in ANSWERS:
            body, code = json.dumps(ANSWERS[route]).encode(), 200
        else:
            body, code = b'{"message":"not answered by the stand-in"}', 404
        self.send_response(code)
        self.send_header("Api-Version", "1.41"); self.send_header("Ostype", "linux")
        self.send_header("Content-Type", "application/json" if route != "/_ping" else "text/plain")
        self.send_header("Content-Length", str(len(body))); self.end_headers()
        if not head: self.wfile.write(body)
    def do_GET(self): self.answer(False)
    def do_HEAD(self): self.answer(True)
class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    def get_request(self):
        conn, _ = self.socket.accept(); return conn, ("stand-in", 0)
server = Server(path, Engine)
os.chown(path, 0, int(os.popen("getent group docker | cut -d: -f3").read().strip() or 0)); os.chmod(path, 0o660)
server.serve_forever()
PY
systemd-run -q --unit=lane-docker-engine python3 /usr/local/lib/lane-docker-engine.py /run/docker.sock /tmp/docker-engine.log
wait_for 10 test -S /run/docker.sock
printf '8\n' | corvanel integrate >/tmp/integrate.log 2>&1
r=$?
step "integrate docker (client $(docker --version 2>/dev/null | cut -d' ' -f3 | tr -d ,))" "$r" \
  "exit $r, $(stat -c '%A %U:%G %n' /run/docker.sock 2>/dev/null)"
# No raw disk here: lsblk lists the host's disks (sysfs), but the container's /dev has no node
# for them (and its device policy would refuse one). What is proven is that smartctl runs under
# the unit and is refused by the missing device, not by the sandbox.
printf '14\n' | corvanel integrate >/tmp/integrate.log 2>&1
r=$?
step "integrate disk health (smartctl $(smartctl --version | sed -n '1s/^smartctl \([^ ]*\).*/\1/p'))" "$r" "exit $r: $(tail -n 1 /tmp/integrate.log | sed 's/.*: //')"
log_of() { jq -r --argjson t "$2" '[.data.log[]? | select(.type_id == $t) | .message] | .[]' "$1" 2>/dev/null; }
status_of() { jq -r --arg n "$2" '.data.integrations_status[] | select(.type_id | ascii_downcase == $n) | .status' "$1" 2>/dev/null; }
# pg_check POST DIR: status 1, a filled record, and no failure but the first pass's baseline note.
pg_check() {
  local st dbs size failures
  st=$(status_of "$1" postgresql)
  dbs=$(jq -r '.data.postgresql.database_count // empty' "$1" 2>/dev/null)
  size=$(jq -r '.data.postgresql.total_disk_space // empty' "$1" 2>/dev/null)
  failures=$(log_of "$1" 1075 | grep -v '^Skipping postgresql' | head -n 1)
  step "postgresql status 1 in the post (socket in $2)" \
    "$( [ "$st" = 1 ] && [ "${dbs:-0}" -ge 1 ] 2>/dev/null && [ -z "$failures" ]; echo $?)" \
    "status ${st:-absent}, ${dbs:-no} database(s), ${size:-?} bytes${failures:+, $(cut -c1-60 <<<"$failures")}"
}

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
docker_status=$(status_of "$first" docker)
standin=$(jq -r '[.data | .. | strings | select(. == "lane-standin")] | length' "$first" 2>/dev/null)
clients=$(grep -c 'Docker-Client/' /tmp/docker-engine.log 2>/dev/null || true)
step "docker: the client under the unit asked /run/docker.sock" \
  "$( [ "$docker_status" = 1 ] && [ "${standin:-0}" -ge 1 ] && [ "${clients:-0}" -ge 1 ]; echo $?)" \
  "status ${docker_status:-absent}, $clients request(s), stand-in network in the post: ${standin:-0}"
log_of "$first" 1005 | head -n 3 | cut -c1-120 | sed 's/^/    docker log: /'
smart=$(log_of "$first" 1095)
step "the agent ran smartctl on lsblk's disks" \
  "$( [ -n "$smart" ] && ! grep -qiE 'permission denied|operation not permitted' <<<"$smart"; echo $?)" \
  "$(grep -c . <<<"$smart") line(s): $(head -n 1 <<<"$smart" | cut -c1-90)"
# smartctl's pass-through ioctl in the unit's own sandbox (its lines, as installed), on /dev/null:
# the device must answer ("Inappropriate ioctl"), not the system call filter (EPERM).
sandbox=()
while IFS= read -r line; do sandbox+=(-p "$line"); done < <(sed -n '/^# Sandbox/,/^\[Install\]/p' \
  /lib/systemd/system/corvanel.service | grep -E '^[A-Z][A-Za-z]+=')
systemd-run -q --wait --pipe --collect "${sandbox[@]}" smartctl -d sat -i /dev/null >/tmp/smartctl.txt 2>&1
answer=$(grep -iE 'failed|unable|denied|not permitted' /tmp/smartctl.txt | head -n 1)
step "smartctl's ioctl in the unit's sandbox reaches the device" \
  "$(check grep -q 'Inappropriate ioctl for device' <<<"$answer")" "${#sandbox[@]} args: ${answer:-$(tail -n 1 /tmp/smartctl.txt)}"
# The capabilities smartctl needs on a real disk (CAP_SYS_RAWIO, bit 17; CAP_SYS_ADMIN, bit 21)
# are in the running agent's effective set, as far as the container grants them: systemd-nspawn
# keeps CAP_SYS_RAWIO out of the container's bounding set.
capeff=$(sed -n 's/^CapEff:\s*//p' "/proc/$(main_pid)/status")
capbnd=$(sed -n 's/^CapBnd:\s*//p' /proc/1/status)
want=$(( ((1 << 17) | (1 << 21)) & 0x$capbnd ))
step "the agent holds the container's share of SYS_RAWIO, SYS_ADMIN" \
  "$(check test $(( 0x$capeff & want )) = "$want")" \
  "CapEff $capeff; SYS_RAWIO $( (( 0x$capbnd >> 17 & 1 )) && echo "held: $(( 0x$capeff >> 17 & 1 ))" || echo 'not in the container')"
# A filled PostgreSQL record takes two passes of one process (the first is the rates' baseline).
wait_for 150 have_posts 2
pg_check /lane/posts/2.json /tmp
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

# The PostgreSQL integration switched to the socket in /run; the restarts below take it up, and
# the next version's second post (section 6) must carry it.
printf '12\n/run/postgresql\n5432\nlane\nlane-pg-pw\n1\n' | corvanel integrate >/tmp/integrate.log 2>&1
r=$?
step "integrate postgresql over its socket in /run/postgresql" "$r" "exit $r: $(pg_socket /run/postgresql)"

# 5. Restart and stop end the daemon cleanly; after kill -9 systemd starts it again.
terminated=$(count 'daemon terminated' "$log")
pid=$(main_pid)
systemctl restart corvanel
wait_for 20 test "$(count 'daemon terminated' "$log")" -gt "$terminated"
step "systemctl restart ends the daemon cleanly" "$( [ "$(count 'daemon terminated' "$log")" -gt "$terminated" ] && [ "$(main_pid)" != "$pid" ]; echo $?)" \
  "pid $pid -> $(main_pid), 'daemon terminated' logged"
terminated=$(count 'daemon terminated' "$log")
restarted=$(main_pid)
systemctl stop corvanel
step "systemctl stop ends the daemon cleanly" "$(check test "$(count 'daemon terminated' "$log")" -gt "$terminated")" \
  "$(systemctl is-active corvanel), 'daemon terminated' logged"
# The daemon itself must end on SIGTERM: no SIGKILL for either daemon and no stop timeout. A
# command a pass was still running (a docker client, say) is killed once the daemon is gone
# (KillMode=mixed); that is counted apart.
journalctl -u corvanel --no-pager -o cat >/tmp/journal.txt
kills=$(grep -c -E "Killing process ($pid|$restarted) .*SIGKILL|timed out" /tmp/journal.txt || true)
children=$(grep -c -i 'sigkill' /tmp/journal.txt || true)
step "no SIGKILL from systemd for the daemon" "$(check test "$kills" -eq 0)" \
  "$kills for daemons $pid and $restarted; $((children - kills)) left-over command(s) of a pass killed after it"
[ "$kills" -eq 0 ] || grep -i -B2 -E 'sigkill|timed out' /tmp/journal.txt | sed 's/^/    /'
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
pg_check "$(latest_post)" /run/postgresql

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
