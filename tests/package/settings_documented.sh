#!/usr/bin/env bash
# Every KORVANTA_* variable the server reads is in the package's environment file template (commented out,
# or set where the package sets it)
# and in the deployment settings table of docs/operations.md, so that a new setting cannot be forgotten there.
set -euo pipefail
checkout="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
template="$checkout/packaging/servidor-korvanta.env"
guide="$checkout/docs/operations.md"

rooms=(common db services controllers server)
sources=()
for room in "${rooms[@]}"; do sources+=("$checkout/$room"/*.cpp "$checkout/$room"/*.h); done
names="$(grep -ohE '"KORVANTA_[A-Z0-9_]+"' "${sources[@]}" | tr -d '"' | sort -u)"
if [[ -z "$names" ]]; then
  echo "FAILED: found no KORVANTA_* variable in ${rooms[*]}"
  exit 1
fi
missing=0
for name in $names; do
  if ! grep -qE "^#?$name=" "$template"; then
    echo "missing from packaging/servidor-korvanta.env: #$name= (or $name= where the package sets it)"
    missing=1
  fi
  if ! grep -q "^| \`$name\`" "$guide"; then
    echo "missing from the settings table of docs/operations.md: | \`$name\` |"
    missing=1
  fi
done
if ((missing)); then exit 1; fi
echo "every setting is documented: $(echo $names)"
