# shellcheck shell=bash
# b: a 50 MiB answer in 64 KiB and 1 MiB body chunks: the gateway, the
# protocol floor (bench/floor_client.c), a raw loopback copy and cgi-fcgi,
# interleaved by bench/measure.c. The gateway's peak RSS here is d's.
bench_b() {
  echo "== b: a 50 MiB answer, $RUNS_B runs each (interleaved)"
  if [ "$HAVE_SERVER" = 0 ]; then
    skip b "50 MiB answer" "skipped: no demo server"
    return
  fi
  local raw_port
  raw_port="$(ws_free_port)"
  # The raw copy's source: socat sends the same bytes with 64 KiB reads.
  track socat -U -b 65536 \
    "TCP-LISTEN:$raw_port,bind=127.0.0.1,reuseaddr,fork" \
    "OPEN:$WORK/big.out,rdonly"
  ws_wait_port "$raw_port"
  # A helper whose output is wrong is still timed; its rows say so.
  local wrong="WRONG OUTPUT" ok_raw="" ok_fcgi="" ok_floor_1m=""
  same_output "raw copy" "$WORK/big.out" "$OUT/raw-copy" "$raw_port" ||
    ok_raw=$wrong
  same_output "cgi-fcgi 50 MiB" "$WORK/big.out" \
    "${CGI_RUN[@]}" "$CGI_FCGI" -bind -connect "127.0.0.1:$FCGI_BIG" ||
    ok_fcgi=$wrong
  same_output "floor, 1 MiB chunks" "$WORK/big.out" \
    "$OUT/floor-client" "$PORT_1M" || ok_floor_1m=$wrong
  local gw_64k=0 gw_1m=0
  if [ "$HAVE_GATEWAY" = 1 ]; then
    same_output "gateway, 64 KiB chunks" "$WORK/big.out" \
      "${CGI_RUN[@]}" "$CGI/c64k.cgi" && gw_64k=1
    same_output "gateway, 1 MiB chunks" "$WORK/big.out" \
      "${CGI_RUN[@]}" "$CGI/c1m.cgi" && gw_1m=1
  fi

  local size port gw cmds res
  for size in 64K 1M; do
    if [ $size = 64K ]; then port=$PORT_64K gw=$gw_64k; else
      port=$PORT_1M gw=$gw_1m; fi
    cmds=("$OUT/floor-client" "$port")
    [ "$gw" = 0 ] || cmds+=(:: "$CGI/c${size,,}.cgi")
    if [ $size = 64K ]; then
      cmds+=(:: "$OUT/raw-copy" "$raw_port")
      cmds+=(:: "$CGI_FCGI" -bind -connect "127.0.0.1:$FCGI_BIG")
    fi
    mapfile -t res < <(cgi "$MEASURE" -r "$RUNS_B" -w "$WARMUP_B" -t 60 -- \
      "${cmds[@]}")
    printf '   %s\n' "${res[@]}" >>"$LOG"
    if [ $size = 1M ]; then
      raw_measure b floor "${res[0]}" case=$size note="$ok_floor_1m"
    else
      raw_measure b floor "${res[0]}" case=$size
    fi
    if [ "$gw" = 1 ]; then
      raw_measure b gateway "${res[1]}" case=$size
      res=("${res[0]}" "${res[@]:2}")
    else
      raw b gateway case=$size missing="skipped: no working gateway"
    fi
    if [ $size = 64K ]; then
      raw_measure b raw-copy "${res[1]}" case=$size note="$ok_raw"
      raw_measure b cgi-fcgi "${res[2]}" case=$size note="$ok_fcgi"
    fi
  done
}
