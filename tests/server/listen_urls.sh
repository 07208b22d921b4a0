#!/usr/bin/env bash
# The start line's URL is one a client opens as printed: for the host
# settings "::", "::1" and "0.0.0.0" the server is started on a free port,
# and curl opens the URL of its "listening on" line (an IPv6 address in
# brackets) and gets /api/v1/health.
# Usage: listen_urls.sh PROGRAM DATA_FOLDER SCRATCH_FOLDER
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib/command_line.sh"
check_command_line "Usage: $0 PROGRAM DATA_FOLDER SCRATCH_FOLDER

Starts PROGRAM (qorv-server) on \"::\", \"::1\" and \"0.0.0.0\" and opens the URL each start line prints." "" "$@"
[ $# -eq 3 ] || command_line_error "PROGRAM, DATA_FOLDER and SCRATCH_FOLDER are required"
bin=$1 data=$2 work=$3
while IFS= read -r name; do unset "$name"; done < <(compgen -e | grep '^QORV_SERVER_' || true)
pid=""
fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }
trap '[ -n "$pid" ] && kill -9 $pid 2>/dev/null || true' EXIT

for host in "::" "::1" "0.0.0.0"; do
  : > "$work/log"
  QORV_SERVER_DATA_ROOTS="$data" "$bin" --dev --host "$host" --port 0 2>> "$work/log" > /dev/null &
  pid=$!
  url=""
  for _ in $(seq 100); do
    url=$(sed -n 's/.* listening on \(http:[^ ]*\) .*/\1/p' "$work/log")
    [ -n "$url" ] && break
    kill -0 $pid 2>/dev/null || fail "$host: the server ended"
    sleep 0.1
  done
  [ -n "$url" ] || fail "$host: no start line"
  case $host in
    *:*) [[ $url == "http://[$host]:"[0-9]* ]] || fail "$host: the URL $url does not bracket the address" ;;
    *) [[ $url == "http://$host:"[0-9]* ]] || fail "$host: the URL is $url" ;;
  esac
  code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$url/api/v1/health") || true
  [ "$code" = 200 ] || fail "$host: curl $url/api/v1/health answered '$code'"
  kill -TERM $pid
  for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && fail "$host: the server did not stop on SIGTERM"
  wait $pid || fail "$host: exit status $?"
  pid=""
done
echo OK
