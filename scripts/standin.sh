# Sourced by the scripts that run sign against the stand-in service.
#
# start_standin PROGRAM FOLDER [OPTION...]: starts the stand-in (with the
# options, e.g. --verbose, which logs each request), waits until it listens
# and brings its settings (SIGN_INFO_ENDPOINT, SIGN_INTERACTION_ENDPOINT,
# SSL_CERT_FILE) into this shell; the pid is in $standin_pid.
# stop_standin: stops it again (call it from the EXIT trap).

standin_pid=

start_standin() {
  local program=$1 folder=$2
  shift 2
  "$program" "$@" >"$folder/settings" &
  standin_pid=$!
  for _ in $(seq 100); do
    [ "$(grep -c '^export ' "$folder/settings")" -ge 3 ] && break
    kill -0 "$standin_pid" 2>/dev/null || { echo "the stand-in service did not start" >&2; return 1; }
    sleep 0.1
  done
  [ "$(grep -c '^export ' "$folder/settings")" -ge 3 ] || { echo "the stand-in service did not answer" >&2; return 1; }
  # shellcheck disable=SC1091
  . "$folder/settings"
}

stop_standin() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    standin_pid=
  fi
}
