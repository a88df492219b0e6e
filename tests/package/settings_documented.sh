#!/usr/bin/env bash
# Every KORVANTA_* variable the server reads is in the package's environment file template (commented out,
# or set where the package sets it) and in the deployment settings table of docs/operations.md, so that a
# new setting cannot be forgotten there; and every default written in server/Environment.h (the one place
# defaults are written) is the default that table and the template state.
set -euo pipefail
checkout="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
template="$checkout/packaging/servidor-korvanta.env"
guide="$checkout/docs/operations.md"

rooms=(common db services controllers server app)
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

# Defaults: lines of server/Environment.h such as
#   int db_statement_timeout = 120;  // KORVANTA_DB_STATEMENT_TIMEOUT, seconds; 0: none
#   std::string metrics_address = "127.0.0.1";  // KORVANTA_METRICS_ADDRESS
defaults="$(sed -nE 's|.*= ("?[^";]*"?);[[:space:]]*// (KORVANTA_[A-Z0-9_]+).*|\2 \1|p' "$checkout/server/Environment.h")"
if [[ -z "$defaults" ]]; then
  echo "FAILED: found no default in server/Environment.h"
  exit 1
fi
checked=0
while read -r name value; do
  value="${value//\"/}"
  [[ "$value" == false ]] && value=0
  [[ "$value" == true ]] && value=1
  # The table's last column begins with the default ("120", "67108864 (64 MiB)", "0; the package ...").
  documented="$(grep "^| \`$name\`" "$guide" | awk -F'|' '{print $(NF-1)}' | sed -E 's/^ +//; s/[ ;(].*//')"
  if [[ "$documented" != "$value" ]]; then
    echo "docs/operations.md gives $name the default '$documented'; server/Environment.h has '$value'"
    missing=1
  fi
  templated="$(grep -E "^#$name=" "$template" | head -1 | cut -d= -f2- || true)"
  if [[ -n "$templated" && "$templated" != "$value" ]]; then
    echo "packaging/servidor-korvanta.env shows $name=$templated; the default is $value"
    missing=1
  fi
  checked=$((checked + 1))
done <<< "$defaults"

if ((missing)); then exit 1; fi
echo "every setting is documented: $(echo $names)"
echo "and $checked defaults agree with server/Environment.h"
