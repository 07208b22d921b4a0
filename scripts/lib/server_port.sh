# Sourced by the scripts that start qorv-server with "port: 0":
#   port=$(listening_port LOG_FILE)
# prints the port the server wrote to LOG_FILE once it listens, waiting at
# most 10 s; prints nothing when it did not start by then.
listening_port() {
  local log=$1 port="" _
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$log" || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  printf '%s' "$port"
}
