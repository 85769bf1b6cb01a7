# shellcheck shell=bash
# u: peak RSS of the gateway for a 200 MiB upload, with CONTENT_LENGTH and
# chunked (no length: read to the end of input); it spools the body to a
# temporary file and must stay within 8 MiB. The same run's small request
# is the baseline.
bench_u() {
  echo "== u: a 200 MiB upload, peak RSS"
  if [ "$GW_SMALL" = 0 ]; then
    skip u "200 MiB upload" "skipped: no working gateway"
    return
  fi
  local upload=$((200 * 1024 * 1024))
  head -c $upload /dev/zero | tr '\000' 'u' >"$WORK/upload"
  local res=() env_post=("${CGI_ENV[@]}" REQUEST_METHOD=POST
                         CONTENT_TYPE=application/octet-stream
                         MARBLEWICK_TEMP_DIR="$WORK")
  mapfile -t res < <(env -i "${CGI_ENV[@]}" "$MEASURE" -r 3 -w 1 -t 120 \
    -- "$CGI/body.cgi")
  raw_measure u small "${res[0]}"
  mapfile -t res < <(env -i "${env_post[@]}" CONTENT_LENGTH=$upload \
    "$MEASURE" -r 3 -w 0 -t 120 -i "$WORK/upload" -- "$CGI/body.cgi")
  printf '   %s\n' "${res[@]}" >>"$LOG"
  raw_measure u upload "${res[0]}"
  mapfile -t res < <(env -i "${env_post[@]}" HTTP_TRANSFER_ENCODING=chunked \
    "$MEASURE" -r 3 -w 0 -t 120 -i "$WORK/upload" -- "$CGI/body.cgi")
  printf '   %s\n' "${res[@]}" >>"$LOG"
  raw_measure u chunked "${res[0]}"
  rm -f "$WORK/upload"
}
