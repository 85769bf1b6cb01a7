# shellcheck shell=bash
# f: the server asks the gateway for a 1 GiB file, which leaves in pieces as
# it is read: the gateway's peak RSS must stay under 8 MiB. The baseline of
# the same run is the same conversation for a 5-byte file. Both clients
# confine file requests with FILEREQUESTROOTS, as docs/security.md recommends. The
# large file is sparse (the figure is memory, not the disk); the demo server
# reads each reply through and reports its size in a header line, which the
# output check compares. The clients have a configuration directory of their
# own.
bench_f() {
  echo "== f: a 1 GiB file request"
  local runs=5 dir="$WORK/files" conf="$WS_DIR/conf-files"
  [ "${BENCH_QUICK:-0}" = 1 ] && runs=2
  if [ "$HAVE_GATEWAY" = 0 ]; then
    skip f "1 GiB file request" "skipped: no working gateway"
    return
  fi
  mkdir -p "$dir" "$conf"
  truncate -s 1G "$dir/big.bin"
  printf 'abcde' >"$dir/small.bin"
  local name size port ports=()
  for size in big small; do
    ws_start_demo_server "$DEMO" --body-bytes 5 --file "$dir/$size.bin"
    ports+=("$WS_DEMO_PORT")
    ws_install_gateway "$GATEWAY" "file-$size.cgi"
  done
  {
    printf '[MarbleWick Client Definitions]\r\nfile-big.cgi=\r\n'
    printf 'file-small.cgi=\r\n\r\n'
    for name in big small; do
      [ $name = big ] && port=${ports[0]} || port=${ports[1]}
      printf '[file-%s.cgi]\r\nMARBLEWICK_SERVER=127.0.0.1,%s\r\n' \
        "$name" "$port"
      printf 'FILEREQUESTROOTS=%s\r\n\r\n' "$dir"
    done
  } >"$conf/clients.ini"
  local run=(env -i "${CGI_ENV[@]}" MARBLEWICK_CONFIG_DIR="$conf")
  local bytes
  for size in big small; do
    bytes=5
    [ $size = big ] && bytes=$((1024 * 1024 * 1024))
    printf 'Content-Type: text/plain\r\nX-Demo-File: status=1 size=%s\r\n\r\nabcde' \
      "$bytes" >"$WORK/file-$size.out"
    if ! same_output "gateway, file request ($size)" "$WORK/file-$size.out" \
         "${run[@]}" "$CGI/file-$size.cgi"; then
      skip f "file request ($size)" "skipped: wrong output (see $LOG)"
      return
    fi
  done
  local res
  mapfile -t res < <("${run[@]}" "$MEASURE" -r "$runs" -w 1 -t 120 -- \
    "$CGI/file-big.cgi" :: "$CGI/file-small.cgi")
  printf '   %s\n' "${res[@]}" >>"$LOG"
  rm -f "$dir/big.bin"
  if [ "$(field "${res[0]}" failed)" != 0 ]; then
    skip f "1 GiB file request" "gateway runs FAILED"
    return
  fi
  raw_measure f file-1GiB "${res[0]}"
  raw_measure f file-5B "${res[1]}"
}
