# Sourced by the scripts users run, before anything else they do:
#   check_command_line "USAGE TEXT" "--known --options" "$@"
# `-h` or `--help` anywhere prints the usage on standard output and exits 0;
# an option the script does not know exits 2 with one "error: ..." line and
# where the usage is. Either way nothing of the script's work runs.
check_command_line() {
  local usage=$1 known=" $2 " arg
  shift 2
  for arg in "$@"; do
    case $arg in
      -h | --help)
        printf '%s\n' "$usage"
        exit 0
        ;;
    esac
  done
  for arg in "$@"; do
    case $arg in
      - | -[0-9]*) ;;  # standard input, a negative number: values
      -*)
        if [[ $known != *" ${arg%%=*} "* ]]; then
          command_line_error "unknown option $arg"
        fi
        ;;
    esac
  done
}

# A command line that lacks what the script needs: one error line, status 2.
command_line_error() {
  printf 'error: %s\nRun `%s --help` for usage.\n' "$1" "$0" >&2
  exit 2
}
