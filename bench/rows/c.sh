# shellcheck shell=bash
# c: a 50 MiB request body: the gateway and cgi-fcgi against the protocol
# floor. The gateway's peak RSS here is d's.
bench_c() {
  echo "== c: a 50 MiB request body, $RUNS_C runs each (interleaved)"
  if [ "$HAVE_SERVER" = 0 ]; then
    skip c "50 MiB request body" "skipped: no demo server"
    return
  fi
  bench_body
  local cmds=("$OUT/floor-client" "$PORT_SMALL" "$BIG"
              :: "$CGI_FCGI" -bind -connect "127.0.0.1:$FCGI_SMALL")
  local gw=0 res
  if [ "$GW_SMALL" = 1 ] &&
     same_output "gateway, 50 MiB body" "$WORK/small.out" \
       env -i "${POST_ENV[@]}" "$CGI/body.cgi" <"$WORK/body"; then
    gw=1
    cmds+=(:: "$CGI/body.cgi")
  fi
  mapfile -t res < <(env -i "${POST_ENV[@]}" "$MEASURE" -r "$RUNS_C" \
    -w "$WARMUP_B" -t 60 -i "$WORK/body" -- "${cmds[@]}")
  printf '   %s\n' "${res[@]}" >>"$LOG"
  raw_measure c floor "${res[0]}"
  raw_measure c cgi-fcgi "${res[1]}"
  if [ $gw = 1 ]; then
    raw_measure c gateway "${res[2]}"
  else
    raw c gateway missing="skipped: no working gateway"
  fi
}
