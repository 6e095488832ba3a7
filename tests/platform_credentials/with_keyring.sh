#!/usr/bin/env bash
# Runs a test binary inside a private D-Bus session with an unlocked GNOME
# Keyring of its own (in a temporary HOME), so the Secret Service is real and
# nothing of the user's keyring is touched. The keyring daemon carries a
# name of its own, so exactly it is ended afterwards.
set -euo pipefail
tmp=$(mktemp -d)
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share"
export HX_KEYRING_NAME="hx-test-keyring-$$-$RANDOM"
status=0
dbus-run-session -- bash -c '
  printf test | (exec -a "$HX_KEYRING_NAME" gnome-keyring-daemon --unlock --components=secrets --daemonize) >/dev/null
  "$@"' keyring "$@" || status=$?
pkill -f "^$HX_KEYRING_NAME" || true
rm -rf "$tmp"
exit $status
