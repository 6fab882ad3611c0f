#!/usr/bin/env bash
# Installs everything the build and the tests need, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
jobs=$(nproc)
cd build
ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
