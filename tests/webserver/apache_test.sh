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

# Apache hands a chunked body to the program as it arrives, without a
# CONTENT_LENGTH: one larger than the gateway keeps in memory goes through
# its spool, and must still arrive byte for byte.
head -c 3000000 /dev/urandom >"$WS_DIR/chunked.bin"
ws_chunked_file_case "$base" "$WS_DIR/chunked.bin" "3 MB chunked POST" \
  "CONTENT_LENGTH=3000000" "CONTENT_LENGTH is its length"

ws_summary
