#!/usr/bin/env bash
# A short load test through nginx and mwfcgi (fastcgi_pass to its unix
# socket, the default number of workers).
# Usage: nginx_fcgi_load_test.sh MWFCGI DEMO_SERVER LOAD_CLIENT
MWFCGI="$1"
DEMO_SERVER="$2"
LOAD_CLIENT="$3"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/load.sh"

ws_init nginx
ws_load_setup 2 fcgi
port=$(ws_free_port)
ws_start_nginx_fcgi "$port" load.cgi
ws_load_run "$port" 6 8 2
ws_summary
