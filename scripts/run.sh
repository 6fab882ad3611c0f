#!/usr/bin/env bash
# Installs the build dependencies, builds, and runs the router in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [[ -x build/bin/brevane ]]; then
  exec build/bin/brevane "$@"
fi
echo "built into build/bin/ (the router program is not part of this build yet)"
