# Sourced by the benchmark scripts: starts nginx (stub status), apache2 (mod_status), php-fpm
# (behind that nginx) and haproxy (CSV statistics) on free ports of 127.0.0.1 with private
# configurations under $work, adding their pids to the array pids; the caller kills them.
#   start_web_servers              (needs work=<temporary directory> and pids=())
#   write_web_configs <home>       the four integrations' config files in <home>/integrations

# Sets port to one nothing listens on yet (the servers bind it right after). Not called in a
# command substitution: the counter must survive the call.
next_port=$((20000 + RANDOM % 20000))
free_port() {
  while (: </dev/tcp/127.0.0.1/$next_port) 2>/dev/null; do next_port=$((next_port + 1)); done
  port=$next_port
  next_port=$((next_port + 1))
}
wait_port() {
  for _ in $(seq 100); do
    if (: </dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench: nothing listens on port $1; see $work/*.log" >&2
  exit 1
}

start_web_servers() {
# The FastCGI pool first: nginx passes its status path to it.
free_port; fpm_port=$port
mkdir -p "$work/fpm"
cat >"$work/fpm/pool.conf" <<CONF
[global]
error_log = $work/fpm/error.log
[www]
listen = 127.0.0.1:$fpm_port
pm = static
pm.max_children = 2
pm.status_path = /fpm_status
CONF
fpm=$(ls /usr/sbin/php-fpm* | head -1)
fpm_args=(-F -y "$work/fpm/pool.conf" -p "$work/fpm")
if [ "$(id -u)" -eq 0 ]; then fpm_args+=(-R); fi
"$fpm" "${fpm_args[@]}" >"$work/fpm.log" 2>&1 &
pids+=($!)

free_port; nginx_port=$port
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /nginx_status { stub_status; }
    location = /fpm_status {
      fastcgi_param REQUEST_METHOD \$request_method;
      fastcgi_param QUERY_STRING \$query_string;
      fastcgi_param SCRIPT_NAME \$uri;
      fastcgi_param SCRIPT_FILENAME \$uri;
      fastcgi_pass 127.0.0.1:$fpm_port;
    }
  }
}
CONF
nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -g 'daemon off;' >"$work/nginx.log" 2>&1 &
pids+=($!)

free_port; apache_port=$port
mkdir -p "$work/apache"
modules=/usr/lib/apache2/modules
{
  echo "ServerRoot \"$work/apache\""
  echo "DefaultRuntimeDir \"$work/apache\""
  echo "PidFile \"$work/apache/httpd.pid\""
  echo "ErrorLog \"$work/apache/error.log\""
  echo "Listen 127.0.0.1:$apache_port"
  echo "ServerName 127.0.0.1"
  for m in mpm_event authz_core authz_host status; do
    echo "LoadModule ${m}_module $modules/mod_$m.so"
  done
  if [ "$(id -u)" -eq 0 ]; then echo "User nobody"; echo "Group nogroup"; fi
  echo "StartServers 1"
  echo "ServerLimit 1"
  echo "ThreadsPerChild 8"
  echo "MaxRequestWorkers 8"
  echo "ExtendedStatus On"
  echo '<Location "/server-status">'
  echo '  SetHandler server-status'
  echo '  Require ip 127.0.0.1'
  echo '</Location>'
} >"$work/apache/httpd.conf"
chmod 755 "$work" "$work/apache"
/usr/sbin/apache2 -f "$work/apache/httpd.conf" -DFOREGROUND >"$work/apache.log" 2>&1 &
pids+=($!)

free_port; haproxy_port=$port
cat >"$work/haproxy.cfg" <<CONF
defaults
  mode http
  timeout connect 5s
  timeout client 5s
  timeout server 5s
frontend stats
  bind 127.0.0.1:$haproxy_port
  stats enable
  stats uri /stats
CONF
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)

for p in "$fpm_port" "$nginx_port" "$apache_port" "$haproxy_port"; do wait_port "$p"; done
# A pool reports "start since" 0 in its first second, which its test refuses.
sleep 1.5
}

write_web_configs() {
  local home=$1
  mkdir -p "$home/integrations"
  echo "uri=http://127.0.0.1:$nginx_port/nginx_status" >"$home/integrations/nginx_integration.conf"
  echo "uri=http://127.0.0.1:$apache_port/server-status?auto" >"$home/integrations/apache_integration.conf"
  echo "uri=http://127.0.0.1:$haproxy_port/stats?stats;csv;norefresh" >"$home/integrations/haproxy_integration.conf"
  echo "uri=http://127.0.0.1:$nginx_port/fpm_status?json&full" >"$home/integrations/fpm_integration.conf"
  chmod 600 "$home"/integrations/*.conf
}
