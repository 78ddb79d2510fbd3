#!/usr/bin/env bash
# The real-browser suites: Debian's Chromium and Firefox ESR, and the pinned
# npm packages that drive them (tests/browser/package-lock.json).
set -u
cd "$(dirname "$0")/../.."
. scripts/lib.sh
packages=(chromium firefox-esr)
# The distribution's node is older than playwright-core accepts; only offer it when none is there.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
install_packages "the browser suites" --recommends "${packages[@]}"

# npm ci only when the installed packages do not match the lock file.
if ! command -v npm >/dev/null 2>&1; then
  loud "npm missing: cannot install the pinned packages of tests/browser" \
       "the browser suites will be SKIPPED (a failure under CI=true)"
  exit 0
fi
stamp=tests/browser/node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ tests/browser/package-lock.json -nt "$stamp" ]; then
  echo "browser.sh: npm ci in tests/browser"
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error) ||
    loud "npm ci failed in tests/browser" "the browser suites will be SKIPPED (a failure under CI=true)"
fi
exit 0
