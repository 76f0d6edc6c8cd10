#!/bin/sh
# Runs a test program against a real Secret Service: a private session bus (dbus-run-session) with
# gnome-keyring's secrets component and a login keyring unlocked by a throw-away password (an empty one
# makes no keyring), HOME and the XDG folders in a temporary folder so that no keyring of the user is
# touched and parallel runs do not meet.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" "$home/.local/share" "$home/.config" "$home/.cache"
chmod 700 "$home/run"
export HOME="$home"
export XDG_RUNTIME_DIR="$home/run"
export XDG_DATA_HOME="$home/.local/share"
export XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache"
unset DISPLAY WAYLAND_DISPLAY
export VASMIR_LLAVERO_DE_PRUEBA=1
dbus-run-session -- sh -c \
    'printf %s vasmir-prueba | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
    sh "$@"
