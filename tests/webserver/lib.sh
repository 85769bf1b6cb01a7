# shellcheck shell=bash
# Web servers on loopback for the black-box tests: each test gets its own
# directory, ports, configuration, logs and pid files, and stops what it
# started by pid. Sourced by the test scripts.

set -euo pipefail

WS_MODULES=/usr/lib/apache2/modules
WS_PIDS=()

# The user the CGI programs run as: www-data when started as root, as in
# production; otherwise the web servers stay the invoking user, which is
# all that a server on a high loopback port needs.
WS_USER=""
[ "$(id -u)" -ne 0 ] || WS_USER=www-data

# What each web server needs besides curl and ss.
declare -A WS_TOOLS=(
  [apache]="/usr/sbin/apache2"
  [nginx]="/usr/sbin/nginx /usr/sbin/fcgiwrap /usr/bin/spawn-fcgi"
  [nginx-fcgi]="/usr/sbin/nginx"
  [lighttpd]="/usr/sbin/lighttpd"
)

# Ends the test as skipped (exit 77), saying why.
ws_skip() { echo "skipped: $*"; exit 77; }

# ws_init [SERVER...]: a fresh directory that the CGI programs' user can
# search. The gateways of a test keep their memory of servers that are down
# in conf/health (MARBLEWICK_HEALTH_FILE), not in the host's table. Skips
# the test when a tool that it or the named web servers (apache, nginx,
# nginx-fcgi: nginx before mwfcgi alone, lighttpd) need is not installed.
ws_init() {
  local tools="/usr/bin/curl /usr/bin/ss" server tool
  for server in "$@"; do
    [ -n "${WS_TOOLS[$server]:-}" ] || { echo "ws_init: no server $server" >&2; exit 2; }
    tools+=" ${WS_TOOLS[$server]}"
  done
  for tool in $tools; do
    [ -x "$tool" ] || ws_skip "$tool is not installed"
  done
  WS_DIR="$(mktemp -d /tmp/mwcgi-ws.XXXXXX)"
  chmod 755 "$WS_DIR"
  mkdir -p "$WS_DIR/cgi-bin" "$WS_DIR/conf" "$WS_DIR/logs" "$WS_DIR/run" \
    "$WS_DIR/spool"
  chmod 755 "$WS_DIR/cgi-bin" "$WS_DIR/logs" "$WS_DIR/run"
  # The gateway writes clients.ini as the CGI programs' user, and spools
  # large request bodies to spool/ (MARBLEWICK_TEMP_DIR).
  ws_own "$WS_DIR/conf" "$WS_DIR/spool"
  # Bash runs the EXIT trap on a signal only when the signal has a trap.
  trap ws_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

# Gives files to the CGI programs' user (when that is another user).
ws_own() { [ -z "$WS_USER" ] || chown "$WS_USER:$WS_USER" "$@"; }

ws_cleanup() {
  local pid
  for pid in "${WS_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${WS_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [ "${WS_KEEP:-0}" = 1 ]; then
    echo "kept $WS_DIR"
  else
    rm -rf "$WS_DIR"
  fi
}

# A port that no socket uses now, below the range the system hands out to
# outgoing connections (32768 and up), so that the connections of a test
# under load cannot take it before the server binds it.
ws_free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    ss -tanH "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

# Waits until something accepts on 127.0.0.1:$1.
ws_wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1; the end of each log:" >&2
  tail -n 5 "$WS_DIR"/logs/* >&2 || true
  return 1
}

# Installs the gateway in the CGI directory under a client name.
ws_install_gateway() {
  local gateway="$1" name="$2"
  cp "$gateway" "$WS_DIR/cgi-bin/$name"
  chmod 755 "$WS_DIR/cgi-bin/$name"
}

# Writes clients.ini: the index stanza, then each "name=servers" argument
# as a client stanza, with the lines in WS_CLIENT_LINES[name] (CRLF ends
# each) after its server list.
WS_CLIENTS_INI_ARGS=()
declare -A WS_CLIENT_LINES=()
ws_clients_ini() {
  # shellcheck disable=SC2034 # read by fcgi_cases.sh and bench/rows/g.sh
  WS_CLIENTS_INI_ARGS=("$@")
  local f="$WS_DIR/conf/clients.ini" arg names=()
  for arg in "$@"; do names+=("${arg%%=*}"); done
  {
    printf '[MarbleWick Client Definitions]\r\n'
    for arg in "${names[@]}"; do printf '%s=\r\n' "$arg"; done
    printf '\r\n'
    for arg in "$@"; do
      printf '[%s]\r\nMARBLEWICK_SERVER=%s\r\n%s\r\n' "${arg%%=*}" "${arg#*=}" \
        "${WS_CLIENT_LINES[${arg%%=*}]:-}"
    done
  } >"$f"
  ws_own "$f"
}

# Writes httpd.conf for port $1 (event MPM, as WS_USER when root) with the
# lines in $2 after the common ones, starts Apache and waits for it.
ws_run_apache() {
  local port="$1" rest="$2"
  cat >"$WS_DIR/httpd.conf" <<CONF
ServerRoot "$WS_DIR"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$WS_DIR/run/httpd.pid"
ErrorLog "$WS_DIR/logs/apache-error.log"
LogLevel warn
DefaultRuntimeDir "$WS_DIR/run"
$([ -z "$WS_USER" ] || printf 'User %s\nGroup %s' "$WS_USER" "$WS_USER")
LoadModule mpm_event_module $WS_MODULES/mod_mpm_event.so
LoadModule authz_core_module $WS_MODULES/mod_authz_core.so
$rest
CONF
  setsid /usr/sbin/apache2 -f "$WS_DIR/httpd.conf" -DFOREGROUND \
    </dev/null >"$WS_DIR/logs/apache.out" 2>&1 &
  WS_PIDS+=($!)
  ws_wait_port "$port"
}

# Starts Apache httpd with mod_cgid and the event MPM on $1. The gateway
# gets $2 as MARBLEWICK_CONFIG_DIR (default conf/; empty: none, so that it
# looks in its built-in directory).
ws_start_apache() {
  local config_dir="${2-$WS_DIR/conf}"
  ws_run_apache "$1" "LoadModule alias_module $WS_MODULES/mod_alias.so
LoadModule env_module $WS_MODULES/mod_env.so
LoadModule cgid_module $WS_MODULES/mod_cgid.so
ScriptSock \"$WS_DIR/run/cgid.sock\"
ScriptAlias /cgi-bin/ \"$WS_DIR/cgi-bin/\"
<Directory \"$WS_DIR/cgi-bin\">
  Require all granted
</Directory>
$([ -z "$config_dir" ] || printf 'SetEnv MARBLEWICK_CONFIG_DIR "%s"' "$config_dir")
SetEnv MARBLEWICK_HEALTH_FILE \"$WS_DIR/conf/health\"
SetEnv MARBLEWICK_TEMP_DIR \"$WS_DIR/spool\""
}

# Starts nginx on $1 with fcgiwrap behind it (spawned by spawn-fcgi with a
# clean environment: fcgiwrap hands its own environment to every program).
ws_start_nginx() {
  local port="$1" as=()
  [ -z "$WS_USER" ] || as=(-u "$WS_USER" -g "$WS_USER")
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    /usr/bin/spawn-fcgi -s "$WS_DIR/run/fcgiwrap.sock" -M 0666 -F 2 \
    -P "$WS_DIR/run/fcgiwrap.pid" "${as[@]}" \
    -- /usr/sbin/fcgiwrap >"$WS_DIR/logs/spawn-fcgi.out" 2>&1
  # spawn-fcgi -F writes every child's pid, one a line.
  local pid
  while read -r pid || [ -n "$pid" ]; do WS_PIDS+=("$pid"); done \
    <"$WS_DIR/run/fcgiwrap.pid"
  ws_run_nginx "$port" "$(ws_nginx_location /cgi-bin/ \
    "unix:$WS_DIR/run/fcgiwrap.sock")"
}

# Starts lighttpd with mod_cgi on $1. lighttpd runs the CGI programs
# itself and collects a request body whole (in upload-dirs) before it
# starts the program; it passes the answer on as it comes only when told to
# (stream-response-body).
ws_start_lighttpd() {
  local port="$1"
  mkdir -p "$WS_DIR/htdocs" "$WS_DIR/lighttpd-temp"
  # It opens its error log after taking on its user.
  touch "$WS_DIR/logs/lighttpd-error.log"
  ws_own "$WS_DIR/lighttpd-temp" "$WS_DIR/logs/lighttpd-error.log"
  cat >"$WS_DIR/lighttpd.conf" <<CONF
server.modules = ( "mod_alias", "mod_setenv", "mod_cgi" )
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$WS_DIR/htdocs"
server.pid-file = "$WS_DIR/run/lighttpd.pid"
server.errorlog = "$WS_DIR/logs/lighttpd-error.log"
server.upload-dirs = ( "$WS_DIR/lighttpd-temp" )
server.stream-response-body = 1
$([ -z "$WS_USER" ] ||
  printf 'server.username = "%s"\nserver.groupname = "%s"' "$WS_USER" "$WS_USER")
alias.url = ( "/cgi-bin/" => "$WS_DIR/cgi-bin/" )
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ( "" => "" ) }
setenv.add-environment = ( "MARBLEWICK_CONFIG_DIR" => "$WS_DIR/conf" )
CONF
  setsid /usr/sbin/lighttpd -D -f "$WS_DIR/lighttpd.conf" </dev/null \
    >"$WS_DIR/logs/lighttpd.out" 2>&1 &
  WS_PIDS+=($!)
  ws_wait_port "$port"
}

# An nginx location that passes requests to a FastCGI server at $2, with the
# parameters of a CGI request and the directives in $3, if any.
# SCRIPT_FILENAME names the program for fcgiwrap; mwfcgi serves one client
# whatever it says.
ws_nginx_location() {
  local match="$1" pass="$2" more="${3:-}"
  cat <<LOCATION
    location $match {
      fastcgi_pass $pass;${more:+
      $more}
      fastcgi_param SCRIPT_FILENAME $WS_DIR\$fastcgi_script_name;
      fastcgi_param SCRIPT_NAME \$fastcgi_script_name;
      fastcgi_param QUERY_STRING \$query_string;
      fastcgi_param REQUEST_METHOD \$request_method;
      fastcgi_param CONTENT_TYPE \$content_type;
      fastcgi_param CONTENT_LENGTH \$content_length;
      fastcgi_param REQUEST_URI \$request_uri;
      fastcgi_param SERVER_PROTOCOL \$server_protocol;
      fastcgi_param SERVER_SOFTWARE nginx;
      fastcgi_param REMOTE_ADDR \$remote_addr;
      fastcgi_param REMOTE_PORT \$remote_port;
      fastcgi_param SERVER_NAME \$server_name;
      fastcgi_param SERVER_PORT \$server_port;
      fastcgi_param HTTP_COOKIE \$http_cookie;
      fastcgi_param MARBLEWICK_CONFIG_DIR $WS_DIR/conf;
      fastcgi_param MARBLEWICK_HEALTH_FILE $WS_DIR/conf/health;
      fastcgi_param MARBLEWICK_TEMP_DIR $WS_DIR/spool;
    }
LOCATION
}

# Writes nginx.conf for port $1 with the locations in $2, starts nginx and
# waits for it.
ws_run_nginx() {
  local port="$1" locations="$2"
  mkdir -p "$WS_DIR/nginx-temp"
  cat >"$WS_DIR/nginx.conf" <<CONF
worker_processes 1;
pid $WS_DIR/run/nginx.pid;
error_log $WS_DIR/logs/nginx-error.log warn;
daemon off;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $WS_DIR/nginx-temp/body;
  fastcgi_temp_path $WS_DIR/nginx-temp/fastcgi;
  proxy_temp_path $WS_DIR/nginx-temp/proxy;
  uwsgi_temp_path $WS_DIR/nginx-temp/uwsgi;
  scgi_temp_path $WS_DIR/nginx-temp/scgi;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$port;
$locations
  }
}
CONF
  setsid /usr/sbin/nginx -p "$WS_DIR" -c "$WS_DIR/nginx.conf" \
    -e "$WS_DIR/logs/nginx-error.log" </dev/null \
    >"$WS_DIR/logs/nginx.out" 2>&1 &
  WS_PIDS+=($!)
  ws_wait_port "$port"
}

# Starts an mwfcgi master serving client $1 (as WS_USER) on the unix socket
# $WS_DIR/run/fcgi/$1.sock, with the options that follow (for example
# --workers 4); MWFCGI names the program. Sets WS_MWFCGI_PID.
ws_start_mwfcgi() {
  local name="$1"; shift
  local dir="$WS_DIR/run/fcgi"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir" "$WS_DIR/bin"
    ws_own "$dir"
    # A copy the web server's user can reach, as for the CGI program.
    cp "$MWFCGI" "$WS_DIR/bin/mwfcgi"
    chmod 755 "$WS_DIR/bin" "$WS_DIR/bin/mwfcgi"
  fi
  rm -f "$dir/$name.sock"
  local as=()
  [ -z "$WS_USER" ] ||
    as=(setpriv --reuid="$WS_USER" --regid="$WS_USER" --init-groups)
  # mwfcgi takes these from its own environment, never from the web server.
  env -i PATH=/usr/bin:/bin MARBLEWICK_CONFIG_DIR="$WS_DIR/conf" \
    MARBLEWICK_HEALTH_FILE="$WS_DIR/conf/health" \
    MARBLEWICK_TEMP_DIR="$WS_DIR/spool" \
    "${as[@]}" "$WS_DIR/bin/mwfcgi" --listen "unix:$dir/$name.sock" --socket-mode 0666 \
    --client "$name" "$@" </dev/null >"$WS_DIR/logs/mwfcgi-$name.out" 2>&1 &
  WS_MWFCGI_PID=$!
  WS_PIDS+=("$WS_MWFCGI_PID")
  for _ in $(seq 100); do
    [ -S "$dir/$name.sock" ] && return 0
    sleep 0.1
  done
  echo "mwfcgi for $name did not start" >&2
  return 1
}

# The workers of the mwfcgi master $1, one pid a line, sorted.
ws_mwfcgi_workers() { ps -o pid= --ppid "$1" | tr -d ' ' | sort; }

# Starts nginx on $1 with one location per mwfcgi client named after it:
# /cgi-bin/NAME goes to that client's instance, at WS_FCGI_PASS[NAME] when
# set (HOST:PORT), else on its unix socket, with the directives in
# WS_NGINX_EXTRA[NAME] when set. Reusable by other tests.
declare -A WS_NGINX_EXTRA=()
declare -A WS_FCGI_PASS=()
ws_start_nginx_fcgi() {
  local port="$1"; shift
  local name locations=""
  for name in "$@"; do
    locations+="$(ws_nginx_location "= /cgi-bin/$name" \
      "${WS_FCGI_PASS[$name]:-unix:$WS_DIR/run/fcgi/$name.sock}" \
      "${WS_NGINX_EXTRA[$name]:-}")"$'\n'
  done
  ws_run_nginx "$port" "$locations"
}

# Starts Apache httpd (event MPM) on $1 with mod_proxy_fcgi: /cgi-bin/NAME
# goes to the mwfcgi instance of each client named, with the ProxyPass
# parameters in WS_APACHE_PROXY_EXTRA[NAME] when set. Each socket gets a
# host name of its own: mod_proxy shares one worker, and so one socket,
# among the URLs of the same scheme and host.
declare -A WS_APACHE_PROXY_EXTRA=()
ws_start_apache_fcgi() {
  local port="$1"; shift
  local name rest="LoadModule proxy_module $WS_MODULES/mod_proxy.so
LoadModule proxy_fcgi_module $WS_MODULES/mod_proxy_fcgi.so"
  for name in "$@"; do
    rest+=$'\n'"ProxyPass \"/cgi-bin/$name\" \"unix:$WS_DIR/run/fcgi/$name.sock|fcgi://$name/\" ${WS_APACHE_PROXY_EXTRA[$name]:-}"
  done
  ws_run_apache "$port" "$rest"
}

# Starts the demo application server; sets WS_DEMO_PORT and WS_DEMO_PID.
# Several may run at once: the first logs to logs/demo-server.out, the
# next ones to logs/demo-server.2.out and so on.
WS_DEMO_COUNT=0
ws_start_demo_server() {
  local server="$1"; shift
  WS_DEMO_COUNT=$((WS_DEMO_COUNT + 1))
  local log="$WS_DIR/logs/demo-server.out"
  [ "$WS_DEMO_COUNT" -eq 1 ] ||
    log="$WS_DIR/logs/demo-server.$WS_DEMO_COUNT.out"
  WS_DEMO_PORT=""
  # The log exists before the first look at it: the server's shell may not
  # have opened it yet, and a failing sed would end the script (set -e).
  : >"$log"
  "$server" --port 0 "$@" >"$log" 2>&1 </dev/null &
  WS_DEMO_PID=$!
  WS_PIDS+=("$WS_DEMO_PID")
  for _ in $(seq 100); do
    WS_DEMO_PORT="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' \
      "$log")"
    [ -n "$WS_DEMO_PORT" ] && return 0
    sleep 0.1
  done
  echo "the demo server did not start" >&2
  return 1
}

WS_PASSED=0
WS_FAILED=0
ws_pass() { echo "ok: $1"; WS_PASSED=$((WS_PASSED + 1)); }
ws_fail() { echo "FAILED: $1"; WS_FAILED=$((WS_FAILED + 1)); }
ws_check() {  # ws_check NAME COMMAND...
  local name="$1"; shift
  if "$@"; then ws_pass "$name"; else ws_fail "$name"; fi
}
ws_summary() {
  echo "$WS_PASSED passed, $WS_FAILED failed"
  [ "$WS_FAILED" -eq 0 ]
}
