#!/usr/bin/env bash
# Installs the web interface's npm packages when the lock file changed, and builds it into
# frontend/dist.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/frontend"
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
    npm ci --no-audit --no-fund
fi
# The page's sign-in address; by default the local dev service that tools/run.sh starts (the
# program's own service addresses default to it as well).
export QUORVY_WEB_APP_URL="${QUORVY_WEB_APP_URL:-http://127.0.0.1:8787}"
npm run build --silent
