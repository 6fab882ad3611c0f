#!/usr/bin/env bash
# Reads and changes the settings of the router that scripts/run.sh runs (its configuration
# store), as a status session; the router must be running. It finds the router's folders and
# settings file as run.sh does (BREVANE_RUN_DIR, BREVANE_SETTINGS, PROGRAMDATA, ...).
#
#   scripts/settings.sh get KEY           the stored value (exit status 1 when it is not set)
#   scripts/settings.sh set KEY VALUE
#   scripts/settings.sh delete KEY
#   scripts/settings.sh list [PREFIX]     KEY=VALUE lines of the keys that begin with PREFIX
#
# The README's Settings section lists the keys.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/run_env.sh

exec_with_run brevane-settings "$@"
