#!/usr/bin/env bash
# Installs the build dependencies, builds, and runs the router in the foreground
# (Ctrl+C stops it). Without an installation settings file, a development one is made
# under .run/ with a fresh status-key wrapping key, and the data and log folders go
# there too; the local root certificate is added to the system's CA folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [[ -z "${BREVANE_SETTINGS:-}" && ! -e /etc/brevane/settings.json ]]; then
  mkdir -p .run/data .run/logs
  if [[ ! -e .run/settings.json ]]; then
    key=$(openssl rand -base64 16 | tr -d '=\n')
    printf '{"statusWrappingKey": "%s"}\n' "$key" > .run/settings.json
  fi
  export BREVANE_SETTINGS="$PWD/.run/settings.json"
  export PROGRAMDATA="${PROGRAMDATA:-$PWD/.run/data}"
  export LocalAppData="${LocalAppData:-$PWD/.run/logs}"
fi
# The router's working folder holds the built plugins, each in plugins/<name>/.
cd build/bin
exec ./brevane "$@"
