#!/usr/bin/env bash
# The gateway under Apache httpd (mod_cgid, event MPM), through curl.
# Usage: apache_test.sh GATEWAY DEMO_SERVER
GATEWAY="$1"
DEMO_SERVER="$2"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/cases.sh"

ws_init apache
ws_setup_clients
port=$(ws_free_port)
ws_start_apache "$port"
base="http://127.0.0.1:$port"
ws_common_cases "$base"
# mod_cgid passes the program's output on as it comes.
ws_streaming_case "$base"

ws_nph_cases "$base" "HTTP/1.0 302 Found"

ws_summary
