#!/usr/bin/env bash
# The gateway under nginx with fcgiwrap, through curl.
# Usage: nginx_test.sh GATEWAY DEMO_SERVER
GATEWAY="$1"
DEMO_SERVER="$2"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/cases.sh"

ws_init nginx
ws_setup_clients
port=$(ws_free_port)
ws_start_nginx "$port"
ws_common_cases "http://127.0.0.1:$port"
ws_summary
