#!/usr/bin/env bash
# Installs what is missing, builds, starts the local dev service with its sample data on
# 127.0.0.1:8787 (the address the default build talks to), then runs Quorvy Desktop. The dev
# service stops when the program ends.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/tools/install-deps.sh"
"$root/tools/build.sh" "$root/build"

"$root/build/tools/dev-service/quorvy-dev-service" --port 8787 \
    --fixture "$root/tools/dev-service/fixtures/sample.json" &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
if [ "$(id -u)" -eq 0 ]; then
    # Chromium's sandbox refuses to run as root.
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi
"$root/build/quorvy-desktop" "$@"
