#!/usr/bin/env bash
# The gateway under lighttpd (mod_cgi), through curl.
# Usage: lighttpd_test.sh GATEWAY DEMO_SERVER
GATEWAY="$1"
DEMO_SERVER="$2"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/cases.sh"

ws_init lighttpd
ws_setup_clients
port=$(ws_free_port)
ws_start_lighttpd "$port"
base="http://127.0.0.1:$port"
ws_common_cases "$base"
ws_nph_cases "$base" "HTTP/1.1 302 Found"
# With stream-response-body set, lighttpd passes the answer on as it comes.
ws_streaming_case "$base"

# lighttpd collects a chunked upload before it starts the program and
# passes it with its length: the body arrives whole.
ws_chunked_file_case "$base" "$WS_DIR/post.bin" "chunked POST" \
  "body-size: 5000000" "the server saw 5000000 body bytes"

ws_summary
