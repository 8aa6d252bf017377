#!/bin/sh
# Runs a window test program on a virtual X server, with a private session bus
# and an unlocked secret store of its own, all in a temporary home that is
# removed afterwards.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
status=0
dbus-run-session -- sh -c '
  printf probe | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  gnome-keyring-daemon --start --components=secrets >/dev/null
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$@"' sh "$@" || status=$?
exit "$status"
