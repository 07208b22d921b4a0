# Sourced by a script that runs programs writing into a folder its EXIT
# trap removes. Every such program runs through `run_child`, in a process
# group of its own (so what it starts in turn goes with it), while the
# script waits. On SIGINT, SIGTERM or SIGHUP the script first ends that
# group (SIGTERM, which the programs answer by taking away what they made,
# then SIGKILL after CHILD_GRACE_SECONDS) and waits for it, then runs its
# EXIT trap and dies of the signal; so nothing writes into a folder after
# the trap removed it. A signal the script was started ignoring (SIGHUP
# under nohup) stays ignored, as bash leaves it.
#
#   . "$(dirname "$0")/lib/children.sh"
#   run_child nice "$qorv" auto-encode "$in" "$work/o.qorv" > "$log" 2>&1

CHILD_GRACE_SECONDS=${CHILD_GRACE_SECONDS:-20}
child_group=""

# Runs "$@" and returns its status, as a plain call would.
run_child() {
  setsid "$@" &
  child_group=$!
  local status=0
  wait "$child_group" || status=$?
  child_group=""
  return "$status"
}

# Ends the running child's group, if any, and waits for it: a bounded wait.
end_child() {
  [ -n "$child_group" ] || return 0
  kill -TERM -- "-$child_group" 2> /dev/null || true
  local tenths=0
  while [ -e "/proc/$child_group" ] && ! child_is_gone; do
    if [ "$tenths" -ge $((CHILD_GRACE_SECONDS * 10)) ]; then
      kill -KILL -- "-$child_group" 2> /dev/null || true
      break
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  wait "$child_group" 2> /dev/null || true
  # What the group's other members still run ends with it.
  kill -KILL -- "-$child_group" 2> /dev/null || true
  child_group=""
}

# The child exited (a zombie not yet waited for counts as gone).
child_is_gone() {
  local state
  state=$(awk '{print $3}' "/proc/$child_group/stat" 2> /dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

# Bash runs no EXIT trap for a signal met inside a trap, so it runs here,
# once, before the signal ends the script by its default action.
on_ending_signal() {  # $1: INT, TERM or HUP
  end_child
  local on_exit
  on_exit=$(trap -p EXIT)
  trap - EXIT "$1"
  if [ -n "$on_exit" ]; then
    eval "set -- ${on_exit#trap -- } $1"
    eval "$1" || true
    set -- "$3"
  fi
  kill -s "$1" $$
}

trap 'on_ending_signal INT' INT
trap 'on_ending_signal TERM' TERM
trap 'on_ending_signal HUP' HUP
