#!/usr/bin/env bash
# mwfcgi under nginx (fastcgi_pass to unix sockets), through curl: the
# cases every web server must relay the same way, then those of a
# long-lived front end.
# Usage: nginx_fcgi_test.sh MWFCGI DEMO_SERVER
MWFCGI="$1"
DEMO_SERVER="$2"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/cases.sh"
source "$(dirname "$0")/fcgi_cases.sh"

ws_init nginx-fcgi
WS_MODE=fcgi
ws_fcgi_setup
ws_setup_clients
ws_fcgi_install
port=$(ws_free_port)
# nginx buffers a FastCGI answer unless told not to.
WS_NGINX_EXTRA[stream.cgi]="fastcgi_buffering off;"
ws_start_nginx_fcgi "$port" "${WS_CLIENTS[@]}"
ws_common_cases "http://127.0.0.1:$port"
ws_fcgi_cases "http://127.0.0.1:$port"
ws_summary
