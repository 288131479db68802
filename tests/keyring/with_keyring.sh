#!/bin/sh
# Runs a command on a private D-Bus session bus that has a fresh, unlocked gnome-keyring as its
# Secret Service, with a throw-away HOME and XDG folders (no display needed, works as root).
#   with_keyring.sh [--no-keyring] command [args...]
# --no-keyring: the private bus only, with no Secret Service started on it.
set -eu

start_keyring=1
if [ "${1:-}" = "--no-keyring" ]; then
    start_keyring=0
    shift
fi

# A missing program is named, never mistaken for a keyring that did not come up.
require() {
    for program in "$@"; do
        command -v "$program" >/dev/null 2>&1 || {
            echo "with_keyring.sh: $program is missing (see tools/packages.txt)" >&2
            exit 1
        }
    done
}
require dbus-run-session dbus-send mktemp
[ "$start_keyring" = 0 ] || require gnome-keyring-daemon

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvy-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache"
# gnome-keyring puts its control socket under XDG_RUNTIME_DIR and insists on a private one.
mkdir -m 0700 "$scratch/runtime"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
    XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime" START_KEYRING="$start_keyring"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

status=0
dbus-run-session -- sh -c '
    set -eu
    if [ "$START_KEYRING" = 1 ]; then
        # An empty password on stdin creates and unlocks a new login keyring, which becomes the
        # default collection. The daemon prints the variables its clients need.
        set -a
        eval "$(echo | gnome-keyring-daemon --unlock --components=secrets)"
        set +a
        tries=0
        until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
                grep -q "boolean true"; do
            tries=$((tries + 1))
            if [ "$tries" -ge 50 ]; then
                echo "with_keyring.sh: gnome-keyring did not appear on the session bus" >&2
                exit 1
            fi
            sleep 0.1
        done
    fi
    exec "$@"
' sh "$@" || status=$?
exit "$status"
