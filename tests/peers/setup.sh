#!/usr/bin/env bash
# Installs what the MCP peer tests run: socat (the memory server over a Unix socket),
# Node.js with npm when missing, and the pinned npm packages of package-lock.json (real
# MCP servers, the SDK's example servers, the conformance suite and a Node 22 build for
# it). Idempotent. Never fails the setup: without npm or the network the peer tests skip
# with a message saying so.
set -uo pipefail
cd "$(dirname "$0")"

SUDO=""
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && SUDO="sudo"

apt_install() {
  command -v apt-get >/dev/null 2>&1 || return 1
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q >/dev/null 2>&1 || true
  $SUDO apt-get install -y -q --no-install-recommends "$@"
}

if ! command -v socat >/dev/null 2>&1; then
  apt_install socat || echo "tests/peers: socat not installed; the socket peer test will skip" >&2
fi
if ! command -v npm >/dev/null 2>&1; then
  apt_install nodejs npm || true
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "tests/peers: npm not found; the MCP peer tests will skip" >&2
  exit 0
fi

stamp=node_modules/.tvr-installed-lock.json
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
if npm ci --no-audit --no-fund --loglevel=error; then
  cp package-lock.json "$stamp"
else
  echo "tests/peers: npm ci failed; the MCP peer tests will skip" >&2
fi
exit 0
