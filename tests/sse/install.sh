#!/usr/bin/env bash
# Installs the npm packages the serve-mode end-to-end tests consume streams with
# (pinned in package.json). Idempotent; needs node and npm.
set -euo pipefail
cd "$(dirname "$0")"
if [ -f node_modules/eventsource-client/package.json ]; then exit 0; fi
npm install --no-audit --no-fund --loglevel=error
