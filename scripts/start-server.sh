#!/usr/bin/env bash
# Builds the release tree and starts the server on a default local
# configuration: settings root and queue folder under ./run/ unless
# VX_REGISTRY_ROOT is set already.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" release
bin="$top/build/release"

export VX_REGISTRY_ROOT=${VX_REGISTRY_ROOT:-$top/run/registry}
queue="$top/run/queue/"
mkdir -p "$VX_REGISTRY_ROOT" "$queue"
key='Software\Pellucor\Velmora Server\ServerSettings'
if ! "$bin/tools/vxreg" get "$key" ServPath >/dev/null 2>&1; then
  "$bin/tools/vxreg" set "$key" ServPath --type sz "$queue"
fi

if [[ -x "$bin/VxServ" ]]; then
  exec "$bin/VxServ"
fi
echo "The queue server is not built yet. Built so far:"
echo "  settings store at $VX_REGISTRY_ROOT (queue folder $queue):"
"$bin/tools/vxreg" dump "$key"
echo "  tools: $bin/tools/vxreg, $bin/tools/vxcrypt"
