#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked Secret Service
# (gnome-keyring), so the credential store is real and nothing touches the user's keyring.
set -euo pipefail
export PELLIX_KEYRING_HOME="${PELLIX_KEYRING_HOME:-$(mktemp -d)}"
exec dbus-run-session -- bash -c '
  export HOME="$PELLIX_KEYRING_HOME" XDG_DATA_HOME="$PELLIX_KEYRING_HOME/data"
  mkdir -p "$XDG_DATA_HOME"
  echo -n x | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon forks before it owns its bus name; a client that comes too early gets a
  # second, bus-activated daemon without the unlocked keyring. Wait (at most 5 s) for it.
  for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
  exec "$@"' _ "$@"
