#!/usr/bin/env bash
# Checks that docs/openapi.yaml is a valid OpenAPI 3.1 document, with Redocly's linter at the version pinned
# in tests/openapi/package-lock.json. The linter is installed from the npm registry into .cache/ (ignored by
# git) on the first run and again whenever the lock file changes.
#
#   tests/openapi/validate.sh            exit 0: valid; 1: invalid or the linter could not be installed;
#                                        77: skipped because npm is not installed
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
checkout="$(cd "$here/../.." && pwd)"
document="$checkout/docs/openapi.yaml"
tools="$checkout/.cache/openapi-validator"

if ! command -v npm >/dev/null 2>&1; then
  echo "SKIPPED: npm is not installed, so docs/openapi.yaml was not validated."
  echo "scripts/packages installs nodejs and npm from Debian (run scripts/test as root, or apt-get install npm)."
  exit 77
fi

mkdir -p "$tools"
# One installation at a time, also when two build folders run their tests at once.
exec 9>"$tools/.lock"
flock 9

if ! cmp -s "$here/package-lock.json" "$tools/package-lock.json" || [[ ! -x "$tools/node_modules/.bin/redocly" ]]; then
  echo "Installing the OpenAPI linter (@redocly/cli, pinned in tests/openapi/package-lock.json) into $tools ..."
  cp "$here/package.json" "$here/package-lock.json" "$tools/"
  rm -rf "$tools/node_modules"
  if ! (cd "$tools" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error); then
    rm -f "$tools/package-lock.json"  # so that the next run tries again
    registry="$(npm config get registry 2>/dev/null || echo 'the npm registry')"
    echo
    echo "FAILED: the OpenAPI linter could not be installed from $registry (offline, or a proxy in the way?)."
    echo "docs/openapi.yaml was NOT validated. Run tests/openapi/validate.sh again once the registry is reachable."
    exit 1
  fi
fi

# No usage reports to the linter's maker, no update notices.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
cd "$checkout"
"$tools/node_modules/.bin/redocly" lint --config "$here/redocly.yaml" --format stylish "$document"
