#!/usr/bin/env bash
# mwfcgi under Apache httpd (event MPM, mod_proxy_fcgi to unix sockets),
# through curl: the cases every web server must relay the same way, and a
# streamed answer.
# Usage: apache_fcgi_test.sh MWFCGI DEMO_SERVER
MWFCGI="$1"
DEMO_SERVER="$2"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/cases.sh"

ws_init apache
WS_MODE=fcgi
ws_setup_clients
port=$(ws_free_port)
# mod_proxy_fcgi holds a FastCGI answer back unless told to flush.
WS_APACHE_PROXY_EXTRA[stream.cgi]="flushpackets=on"
ws_start_apache_fcgi "$port" "${WS_CLIENTS[@]}"
ws_common_cases "http://127.0.0.1:$port"
ws_streaming_case "http://127.0.0.1:$port"
ws_summary
