# shellcheck shell=bash
# a: one small answer: the gateway, a trivial compiled CGI (static and
# dynamic), the protocol floor and cgi-fcgi with a libfcgi responder, timed
# by hyperfine -N; each program's runs as raw figures (times_s).
bench_a() {
  echo "== a: one small answer, $RUNS_A runs each" \
    "(hyperfine -N, output to a pipe)"
  local hf=(-n trivial-static "$OUT/trivial-cgi-static"
            -n trivial-dynamic "$OUT/trivial-cgi"
            -n cgi-fcgi "$CGI_FCGI -bind -connect 127.0.0.1:$FCGI_SMALL")
  same_output cgi-fcgi "$WORK/small.out" \
    "${CGI_RUN[@]}" "$CGI_FCGI" -bind -connect "127.0.0.1:$FCGI_SMALL" ||
    raw a cgi-fcgi note="WRONG OUTPUT"
  if [ "$HAVE_SERVER" = 1 ] &&
     same_output "protocol floor" "$WORK/small.out" \
       "$OUT/floor-client" "$PORT_SMALL"; then
    hf+=(-n floor "$OUT/floor-client $PORT_SMALL")
  fi
  if [ "$GW_SMALL" = 1 ]; then
    hf+=(-n gateway "$CGI/small.cgi")
  else
    raw a gateway missing="skipped: no working gateway"
  fi
  [ "$GW_SHARED" = 0 ] || hf+=(-n gateway-shared-libc "$CGI/shared.cgi")
  # hyperfine runs one program's runs before the next one's; in rounds, the
  # load of a shared machine falls on every program alike. The median is
  # that of all the runs of a program.
  : >"$WORK/a.times"
  for _ in $(seq "$ROUNDS_A"); do
    cgi timeout -k 5 300 "$(command -v hyperfine)" -N --style basic \
      --output=pipe --warmup "$WARMUP_A" --runs $((RUNS_A / ROUNDS_A)) \
      --export-json "$WORK/a.json" "${hf[@]}" >>"$LOG" 2>&1 || {
      echo "   hyperfine failed (see $LOG)"
      break
    }
    jq -r '.results[] | .command as $c | .times[] | "\($c) \(.)"' \
      "$WORK/a.json" >>"$WORK/a.times"
  done
  local name
  for name in trivial-static trivial-dynamic cgi-fcgi floor gateway \
              gateway-shared-libc; do
    grep -q "^$name " "$WORK/a.times" || continue
    jq -Rcn --arg program "$name" '{group: "a", program: $program,
      times_s: [inputs | split(" ") | select(.[0] == $program)
                | .[1] | tonumber]}' <"$WORK/a.times" >>"$RAW"
  done
}
