#!/usr/bin/env bash
# Installs everything the build and the tests need, builds, and runs every test; arguments go
# to ctest (scripts/test.sh -R tandrel runs the tests whose names match "tandrel").
#
# The tests run routers on the system's fixed ports (31237, and 31238 for the status site). So
# that a router of your own may keep running, they run in a network namespace of their own with
# only a loopback interface: as root directly, as another user in a user namespace where the
# system allows unprivileged ones. Where it does not, the ports must be free, and the script
# says first what holds them. Only the Node.js packages of the browser tests are fetched from the
# network (npm, on the first run), before the namespace.
#
# For tests: BREVANE_BUILD_DIR (instead of build), BREVANE_TEST_SETUP=0 (no setup.sh),
# BREVANE_TEST_NETNS=0 (no namespace, as on a system without user namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BREVANE_BUILD_DIR:-build}"
ports=(31237 31238)

# How to run a command in a network namespace of its own with loopback up; empty when the
# system allows none. As another user, the outer user namespace maps the user to root to set
# the loopback up, the inner one maps them back, so the tests run as the user they are.
netns=()
choose_namespace() {
  [[ "${BREVANE_TEST_NETNS:-1}" != 0 ]] || return 0
  local up='ip link set lo up && exec "$@"' candidate
  if (( EUID == 0 )); then
    candidate=(unshare --net sh -c "$up" sh)
  else
    candidate=(unshare --map-root-user --net sh -c
      "$up" sh unshare --map-user="$(id -u)" --map-group="$(id -g)")
  fi
  if "${candidate[@]}" true 2>/dev/null; then netns=("${candidate[@]}"); fi
}

# Without a namespace the fixed ports must be free: says what holds them, and stops.
check_ports() {
  local busy=0 port listening holder
  for port in "${ports[@]}"; do
    listening=$(ss -ltnpH "sport = :$port" 2>/dev/null) || true
    [[ -n "$listening" ]] || continue
    # "users:(("brevane",pid=123,fd=7))", shown only for processes this user may see.
    holder=$(sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p' <<<"$listening" |
      head -n1)
    echo "test.sh: port $port is in use${holder:+ by $holder}; the tests need it." >&2
    busy=1
  done
  if (( busy )); then
    echo "test.sh: this system allows no network namespace for the tests: stop what listens" \
      "there (a router of scripts/run.sh stops with Ctrl+C), then run the tests again." >&2
    exit 1
  fi
}

prepare() {
  choose_namespace
  (( ${#netns[@]} )) || check_ports
}

# Before the build where the tools are there already (a fresh system gets them from setup.sh).
prepared=0
if command -v ip && command -v ss && command -v unshare; then
  prepare
  prepared=1
fi >/dev/null
[[ "${BREVANE_TEST_SETUP:-1}" == 0 ]] || scripts/setup.sh --tests
(( prepared )) || prepare
jobs=$(nproc)
cd "$build"
# The one test that needs the network, before the namespace that has none (its fixture runs
# again inside, with nothing left to fetch).
if ctest -N -R '^wamp_ws_npm_install$' | grep -q 'Total Tests: 1'; then
  ctest --output-on-failure --timeout 600 -R '^wamp_ws_npm_install$'
fi
exec "${netns[@]}" ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
