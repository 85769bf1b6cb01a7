#!/usr/bin/env bash
# A short load test through Apache httpd (mod_cgid, event MPM).
# Usage: apache_load_test.sh GATEWAY DEMO_SERVER LOAD_CLIENT
GATEWAY="$1"
DEMO_SERVER="$2"
LOAD_CLIENT="$3"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/load.sh"

ws_init apache
ws_load_setup 2
port=$(ws_free_port)
ws_start_apache "$port"
ws_load_run "$port" 6 8 2
ws_summary
