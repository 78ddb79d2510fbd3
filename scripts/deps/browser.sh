#!/bin/sh
# The real-browser suites: Debian's Chromium and Firefox ESR, and the pinned
# npm packages that drive them (tests/browser/package-lock.json).
# Idempotent: does nothing when everything is already there.
set -u
cd "$(dirname "$0")/../.."

loud() {
    echo "######################################################################" >&2
    for line in "$@"; do echo "browser.sh: $line" >&2; done
    echo "browser.sh: the browser suites will be SKIPPED (a failure under CI=true)." >&2
    echo "######################################################################" >&2
}

missing=""
for p in chromium firefox-esr; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
# The distribution's node is older than playwright-core accepts; only offer it when none is there.
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"

if [ -n "$missing" ]; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "browser.sh: installing:$missing"
        apt-get update -qq &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq$missing ||
            loud "apt-get install failed for:$missing"
    else
        loud "NOT ROOT (or no apt-get), cannot install:$missing" \
             "as root run: apt-get update && apt-get install -y$missing"
    fi
fi

# npm ci only when the installed packages do not match the lock file.
if command -v npm >/dev/null 2>&1; then
    stamp=tests/browser/node_modules/.package-lock.json
    if [ ! -f "$stamp" ] || [ tests/browser/package-lock.json -nt "$stamp" ]; then
        echo "browser.sh: npm ci in tests/browser"
        (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error) ||
            loud "npm ci failed in tests/browser"
    fi
else
    loud "npm missing: cannot install the pinned packages of tests/browser"
fi
exit 0
