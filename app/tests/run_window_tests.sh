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
# xvfb-run -a takes the first free display from its start number, and two runs
# starting at once can both pick it; a random start keeps parallel runs (two
# worktrees testing on one machine) apart.
export HALDEN_XVFB_START=$(( 100 + $(od -An -N2 -tu2 /dev/urandom) % 20000 ))
status=0
dbus-run-session -- sh -c '
  printf probe | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  gnome-keyring-daemon --start --components=secrets >/dev/null
  exec xvfb-run -a -n "$HALDEN_XVFB_START" -s "-screen 0 1600x1000x24" "$@"' sh "$@" || status=$?
exit "$status"
