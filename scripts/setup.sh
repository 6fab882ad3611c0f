#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages (idempotent),
# then configures and builds into build/ (programs land in build/bin/).
#
#   scripts/setup.sh              build dependencies and the whole project
#   scripts/setup.sh --programs   build dependencies, and only the programs that scripts/run.sh
#                                 runs (router, plugins, notifier, settings tool)
#   scripts/setup.sh --tests      also the packages the test suite drives; the whole project
#
# BREVANE_BUILD_DIR names another build folder than build/.
#
# Boost comes from libboost1.81-dev on purpose: Debian's default libboost-dev
# is 1.74, which does not compile Asio under C++20, and installing it would
# remove 1.81.
set -euo pipefail
cd "$(dirname "$0")/.."

want_tests=0
targets=()
case "${1:-}" in
  --tests) want_tests=1 ;;
  --programs) targets=(--target programs) ;;
  "") ;;
  *) echo "usage: scripts/setup.sh [--programs | --tests]" >&2; exit 2 ;;
esac
build="${BREVANE_BUILD_DIR:-build}"

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libssl-dev nlohmann-json3-dev libre2-dev libfmt-dev
  libspdlog-dev libcups2-dev libgtest-dev libgmock-dev zlib1g-dev ca-certificates
  libayatana-appindicator3-dev libnss3-dev libx11-dev
  libnss3-tools iproute2  # run.sh: certutil takes the root out of NSS, ss sees the router listen
)
if (( want_tests )); then
  packages+=(
    cups cups-client cups-daemon
    nodejs chromium
    golang-go golang-github-coreos-bbolt-dev
    openssl sslscan
    xvfb trayer dbus dbus-daemon imagemagick xdotool curl
    firefox-esr p11-kit-modules desktop-file-utils xdg-utils
  )
fi

# This machine's kind may carry a Node.js build that bundles npm and conflicts
# with Debian's npm package: ask for npm only where the command is missing.
if (( want_tests )) && ! command -v npm >/dev/null; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if (( ${#missing[@]} )); then
  sudo_cmd=()
  (( EUID != 0 )) && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
# Beast translation units take about 1.7 GB each: keep the job count modest on small machines.
mem_gb=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
(( jobs > mem_gb / 2 )) && jobs=$(( mem_gb / 2 > 0 ? mem_gb / 2 : 1 ))

# Ninja compiles each file as soon as its own inputs are ready, where Makefiles wait
# for whole libraries: the build's critical path is then the slowest file. A build
# folder made earlier keeps its generator.
generator=()
[[ -f "$build/CMakeCache.txt" ]] || generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j "$jobs" "${targets[@]}"
