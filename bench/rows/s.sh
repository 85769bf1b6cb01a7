# shellcheck shell=bash
# s: streamed answers. Every header block and body chunk leaves the gateway
# as it arrives. This group measures what that costs where it costs most,
# an answer of 10,000 body chunks of 100 bytes (one write to the web server
# per chunk, as the floor client does), besides the 50 MiB answers of b.
# With BENCH_BASELINE set to a git revision, the gateway of that revision is
# built beside this one (Release, in build-release/bench/baseline-build)
# and measured in the same rounds, so each row also says how this gateway
# compares with it.
bench_s() {
  echo "== s: streamed answers, $RUNS_B runs each (interleaved)"
  if [ "$HAVE_SERVER" = 0 ] || [ "$HAVE_GATEWAY" = 0 ]; then
    skip s "streamed answers" "skipped: no working gateway"
    return
  fi
  local dir="$WORK/stream" base_gw=""
  mkdir -p "$dir/conf" "$dir/new" "$dir/base"
  if [ -n "${BENCH_BASELINE:-}" ]; then
    local src="$OUT/baseline-src" build="$OUT/baseline-build"
    echo "   building the gateway of $BENCH_BASELINE in $build"
    rm -rf "$src"
    mkdir -p "$src"
    # A revision older than the header-only regex needs Debian's library;
    # a newer one takes the same headers as this build.
    mw_install libboost-regex-dev
    if git -C "$MW_ROOT" archive "$BENCH_BASELINE" | tar -x -C "$src" &&
       cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         "-DMW_BOOST_INCLUDE_DIR=$(mw_boost_headers "$MW_ROOT/build-deps")" \
         >>"$LOG" 2>&1 &&
       cmake --build "$build" --target mwcgi >>"$LOG" 2>&1; then
      base_gw="$build/bin/mwcgi"
    else
      echo "   the baseline gateway does not build (see $LOG)"
    fi
  fi
  ws_start_demo_server "$DEMO" --body-bytes 1000000 --chunk-size 100
  local port_100=$WS_DEMO_PORT
  # Clients of their own, in a configuration directory of their own.
  # shellcheck disable=SC2030,SC2034 # WS_DIR of this subshell only
  (WS_DIR="$dir" && ws_clients_ini "s64k.cgi=127.0.0.1,$PORT_64K" \
    "s1m.cgi=127.0.0.1,$PORT_1M" "s100.cgi=127.0.0.1,$port_100")
  local env=(env -i "${CGI_ENV[@]}" MARBLEWICK_CONFIG_DIR="$dir/conf")
  local name
  for name in s64k.cgi s1m.cgi s100.cgi; do
    cp "$GATEWAY" "$dir/new/$name"
    [ -z "$base_gw" ] || cp "$base_gw" "$dir/base/$name"
  done
  "$OUT/floor-client" "$port_100" >"$WORK/small-chunks.out"

  local size port ref label res gw base line
  for size in 64k 1m 100; do
    case $size in
      64k) port=$PORT_64K ref="$WORK/big.out" label="64 KiB chunks" ;;
      1m) port=$PORT_1M ref="$WORK/big.out" label="1 MiB chunks" ;;
      100) port=$port_100 ref="$WORK/small-chunks.out" label="100 B chunks" ;;
    esac
    local cmds=("$OUT/floor-client" "$port")
    gw=0 base=0
    if same_output "gateway, $label" "$ref" "${env[@]}" "$dir/new/s$size.cgi"
    then
      gw=1
      cmds+=(:: "$dir/new/s$size.cgi")
    fi
    if [ -n "$base_gw" ] && same_output "baseline gateway, $label" "$ref" \
         "${env[@]}" "$dir/base/s$size.cgi"; then
      base=1
      cmds+=(:: "$dir/base/s$size.cgi")
    fi
    # b times the 50 MiB answers against the floor already; here they are
    # timed only against the baseline.
    [ $size = 100 ] || [ $base = 1 ] || continue
    mapfile -t res < <("${env[@]}" "$MEASURE" -r "$RUNS_B" -w "$WARMUP_B" \
      -t 60 -- "${cmds[@]}")
    for line in "${res[@]}"; do echo "   s $label: $line"; done >>"$LOG"
    raw_measure s floor "${res[0]}" case=$size
    if [ $gw = 1 ]; then
      raw_measure s gateway "${res[1]}" case=$size
    else
      raw s gateway case=$size missing="the gateway's output is wrong"
    fi
    [ $base = 0 ] || raw_measure s baseline "${res[$((1 + gw))]}" case=$size
  done
}
