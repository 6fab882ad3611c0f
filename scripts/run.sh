#!/usr/bin/env bash
# Installs the build dependencies, builds, and runs the router in the foreground from
# build/bin, whose plugins/ holds the built plugins (Ctrl+C stops it). Run it as a normal
# user: sudo is asked for only where the system changes (packages, the trusted root).
#
#   scripts/run.sh              run the router
#   scripts/run.sh uninstall    take back what run added: the root it made the system
#                               trust, and .run/
#   scripts/run.sh COMMAND...   any other command of the router (version, ...)
#
# Everything of the run lives in .run/: the data and log folders (unless PROGRAMDATA or
# LocalAppData are set), and, unless BREVANE_SETTINGS names a settings file, a development
# one with a fresh status-key wrapping key, a CA folder of its own and no Firefox, so that
# the router itself never needs root. The first run lets the router make its root, then
# adds that root to the system's CA folder (update-ca-certificates); a later fresh .run/
# replaces the root that run added before rather than adding another.
#
# For tests: BREVANE_RUN_DIR (instead of .run), BREVANE_RUN_BIN (instead of build/bin),
# BREVANE_RUN_CA_FOLDER and BREVANE_RUN_CA_UPDATE (the system's CA folder and its update
# command), BREVANE_RUN_SETUP=0 (no setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

run_dir="${BREVANE_RUN_DIR:-$PWD/.run}"
bin_dir="${BREVANE_RUN_BIN:-$PWD/build/bin}"
ca_folder="${BREVANE_RUN_CA_FOLDER:-/usr/local/share/ca-certificates}"
ca_update="${BREVANE_RUN_CA_UPDATE:-update-ca-certificates}"
trusted_prefix="brevane-run-"

# Runs its arguments as root when the CA folder is not ours to write.
as_root() {
  if [[ -w "$ca_folder" ]]; then "$@"; else sudo "$@"; fi
}

untrust_all() {
  local old=("$ca_folder/$trusted_prefix"*.crt)
  [[ -e "${old[0]}" ]] || return 0
  echo "run.sh: removing the development root from $ca_folder" >&2
  as_root rm -f "${old[@]}"
  as_root "$ca_update" >/dev/null
}

if [[ "${1:-}" == "uninstall" ]]; then
  untrust_all
  rm -rf "$run_dir"
  exit 0
fi

[[ "${BREVANE_RUN_SETUP:-1}" == 0 ]] || scripts/setup.sh

mkdir -p "$run_dir/data" "$run_dir/logs" "$run_dir/ca"
export PROGRAMDATA="${PROGRAMDATA:-$run_dir/data}"
export LocalAppData="${LocalAppData:-$run_dir/logs}"
if [[ -z "${BREVANE_SETTINGS:-}" ]]; then
  settings="$run_dir/settings.json"
  if [[ ! -e "$settings" ]] || ! grep -q '"rootStore"' "$settings"; then
    key=$(sed -n 's/.*"statusWrappingKey": *"\([^"]*\)".*/\1/p' "$settings" 2>/dev/null || true)
    [[ -n "$key" ]] || key=$(openssl rand -base64 16 | tr -d '=\n')
    cat >"$settings" <<EOF
{"statusWrappingKey": "$key",
 "rootStore": {"folder": "$run_dir/ca", "updateCommand": ["true"]},
 "firefoxDirs": []}
EOF
  fi
  export BREVANE_SETTINGS="$settings"
fi

if [[ $# -gt 0 ]]; then
  cd "$bin_dir"
  exec ./brevane "$@"
fi

# The router makes its root at its first start: let it, then stop it again.
root="$PROGRAMDATA/Tarv/Brevane/root.pem"
if [[ ! -e "$root" ]]; then
  (cd "$bin_dir" && exec ./brevane) &
  pid=$!
  for _ in $(seq 300); do
    [[ -e "$root" ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  [[ -e "$root" ]] || { echo "run.sh: the router did not make its root certificate" >&2; exit 1; }
fi

# One development root at a time in the system's CA folder, named by its fingerprint.
fingerprint=$(openssl x509 -in "$root" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' |
  tr 'A-F' 'a-f' | cut -c1-16)
trusted="$ca_folder/$trusted_prefix$fingerprint.crt"
if [[ ! -e "$trusted" ]]; then
  untrust_all
  echo "run.sh: adding the development root to $ca_folder" >&2
  as_root install -m 0644 "$root" "$trusted"
  as_root "$ca_update" >/dev/null
fi

cd "$bin_dir"
exec ./brevane
