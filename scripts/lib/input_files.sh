# Sourced by the scripts that read a file or a folder a user names, as the
# programs take one (core::check_openable): judged from its status with
# every link followed, before anything opens it. A named pipe would hold the
# open until a writer came and a device such as /dev/zero would never end a
# read, so either is refused with one "error: ..." line led by the name as
# given, status 1.
#   require_regular_file PATH
#   require_folder PATH

# Why PATH, which is neither a regular file nor a folder, cannot be opened.
input_refusal() {
  if [ -L "$1" ] && ! [ -e "$1" ]; then
    local why
    why=$(stat -L -- "$1" 2>&1 >/dev/null || true)
    printf '%s: a link that cannot be resolved (%s)' "$1" "${why##*: }"
  elif ! [ -e "$1" ]; then
    printf '%s: [Errno 2] No such file or directory' "$1"
  else
    printf '%s is not a regular file' "$1"
  fi
}

input_error() {
  printf 'error: %s\n' "$1" >&2
  exit 1
}

require_regular_file() {
  [ -f "$1" ] && return 0
  [ -d "$1" ] && input_error "$1 is a folder; name a file"
  input_error "$(input_refusal "$1")"
}

require_folder() {
  [ -d "$1" ] && return 0
  [ -e "$1" ] && input_error "$1 is not a folder"
  input_error "$(input_refusal "$1")"
}
