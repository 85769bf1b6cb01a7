#!/usr/bin/env bash
# mwfcgi's status and ping pages behind nginx, with the locations that
# docs/mwfcgi.md shows: only 127.0.0.1 may ask for them, the application's
# location stays open to all, and the pages count what went through.
# Usage: nginx_fcgi_status_test.sh MWFCGI DEMO_SERVER
MWFCGI="$1"
DEMO_SERVER="$2"
source "$(dirname "$0")/lib.sh"

ws_init nginx-fcgi
ws_start_demo_server "$DEMO_SERVER" --fork --body-bytes 100
ws_clients_ini "shop=127.0.0.1,$WS_DEMO_PORT"
ws_start_mwfcgi shop --workers 2 --status-path /mwfcgi-status \
  --ping-path /mwfcgi-ping
sock="unix:$WS_DIR/run/fcgi/shop.sock"
only_local="allow 127.0.0.1; deny all;"
port=$(ws_free_port)
ws_run_nginx "$port" "$(ws_nginx_location "= /cgi-bin/shop" "$sock")
$(ws_nginx_location "= /mwfcgi-status" "$sock" "$only_local")
$(ws_nginx_location "= /mwfcgi-ping" "$sock" "$only_local")"
url="http://127.0.0.1:$port"

# fetch PATH [CURL ARGS...]: the status code, then the headers and the body
# in $WS_DIR/headers and $WS_DIR/body.
fetch() {
  local path="$1"; shift
  curl -s -m 10 -D "$WS_DIR/headers" -o "$WS_DIR/body" -w '%{http_code}' \
    "$@" "$url$path"
}
header_is() { tr -d '\r' <"$WS_DIR/headers" | grep -qix "$1"; }
body_has() { grep -qF -- "$1" "$WS_DIR/body"; }

ping_answers_pong() {
  [ "$(fetch /mwfcgi-ping)" = 200 ] && [ "$(cat "$WS_DIR/body")" = pong ] &&
    header_is "Content-Type: text/plain"
}
application_answers() {
  [ "$(fetch "/cgi-bin/shop?token=s3cr3t")" = 200 ] &&
    [ "$(wc -c <"$WS_DIR/body")" -eq 100 ]
}
status_counts_the_request() {
  [ "$(fetch /mwfcgi-status)" = 200 ] &&
    header_is "Content-Type: text/plain; charset=utf-8" &&
    header_is "Cache-Control: no-store" &&
    body_has "accepted requests:    1" && body_has "outcome 0:            1" &&
    body_has "health:               up" && body_has "served:               1"
}
full_status_has_no_query_string() {
  [ "$(fetch "/mwfcgi-status?full")" = 200 ] &&
    body_has "request path:         /cgi-bin/shop" && ! body_has s3cr3t
}
json_status() {
  [ "$(fetch "/mwfcgi-status?json")" = 200 ] &&
    header_is "Content-Type: application/json" &&
    body_has '"accepted_requests":1,'
}
openmetrics_status() {
  [ "$(fetch "/mwfcgi-status?openmetrics")" = 200 ] &&
    header_is "Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8" &&
    body_has 'mwfcgi_requests_total{client="shop"} 1' &&
    [ "$(tail -n 1 "$WS_DIR/body")" = "# EOF" ]
}
# From another loopback address nginx refuses the pages, not the
# application.
pages_refused_elsewhere() {
  [ "$(fetch /mwfcgi-status --interface 127.0.0.2)" = 403 ] &&
    [ "$(fetch /mwfcgi-ping --interface 127.0.0.2)" = 403 ] &&
    [ "$(fetch /cgi-bin/shop --interface 127.0.0.2)" = 200 ]
}
pages_not_counted() {
  [ "$(fetch /mwfcgi-status)" = 200 ] && body_has "accepted requests:    2"
}

ws_check "ping answers pong" ping_answers_pong
ws_check "the application answers" application_answers
ws_check "status counts the one request, answered" status_counts_the_request
ws_check "full status shows the path, never the query string" \
  full_status_has_no_query_string
ws_check "json status" json_status
ws_check "openmetrics status" openmetrics_status
ws_check "pages refused to other addresses" pages_refused_elsewhere
ws_check "pages are not counted" pages_not_counted
ws_summary
