#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked Secret Service
# (gnome-keyring), so the credential store is real and nothing touches the user's keyring.
set -euo pipefail
export PELLIX_KEYRING_HOME="${PELLIX_KEYRING_HOME:-$(mktemp -d)}"
exec dbus-run-session -- bash -c '
  export HOME="$PELLIX_KEYRING_HOME" XDG_DATA_HOME="$PELLIX_KEYRING_HOME/data"
  mkdir -p "$XDG_DATA_HOME"
  echo -n x | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' _ "$@"
