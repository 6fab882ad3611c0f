#!/usr/bin/env bash
# Installs the build dependencies, builds the programs (not the tests), and runs the router in
# the foreground from build/bin, whose plugins/ holds the built plugins (Ctrl+C stops it). Run it
# as a normal user: sudo is asked for only where the system changes (packages, the trusted root).
#
#   scripts/run.sh                  run the router
#   scripts/run.sh notifier [URL]   run the notifier with the router's folders and settings: the
#                                   tray (which makes the user's Chromium trust the router's
#                                   root), or with a "tarv:" URL that URL's action
#   scripts/run.sh uninstall        take back what runs added: the root they made the system and
#                                   the user's browsers trust, and .run/ (refused while the
#                                   router of .run/ runs)
#
# Everything of the run lives in .run/: the data and log folders (unless PROGRAMDATA or
# LocalAppData are set), and, unless BREVANE_SETTINGS names a settings file, a development
# one with a fresh status-key wrapping key, a CA folder of its own and no Firefox, so that
# the router itself never needs root. The first run lets the router make its root, then
# adds that root to the system's CA folder (update-ca-certificates); a later fresh .run/
# replaces the root that run added before rather than adding another. scripts/settings.sh
# reads and changes the settings of the router that runs here.
#
# For tests: BREVANE_RUN_DIR (instead of .run), BREVANE_RUN_BIN (instead of build/bin),
# BREVANE_BUILD_DIR (instead of build), BREVANE_RUN_CA_FOLDER and BREVANE_RUN_CA_UPDATE (the
# system's CA folder and its update command), BREVANE_RUN_SETUP=0 (no setup.sh); HOME is where
# the user's NSS database lies.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/run_env.sh

ca_folder="${BREVANE_RUN_CA_FOLDER:-/usr/local/share/ca-certificates}"
ca_update="${BREVANE_RUN_CA_UPDATE:-update-ca-certificates}"
trusted_prefix="brevane-run-"
nss_nickname="Tarv Brevane Root CA"  # the notifier's name for the root in the NSS database
lock="$run_dir/run.lock"

usage() {
  cat <<'EOF'
usage: scripts/run.sh                  run the router in the foreground (Ctrl+C stops it)
       scripts/run.sh notifier [URL]   run the notifier with the router's folders and settings
       scripts/run.sh uninstall        take the development root out of the system's and your
                                       browsers' trust, and remove .run/
EOF
}

command="${1:-}"
case "$command:$#" in
  :0 | notifier:1 | notifier:2 | uninstall:1) ;;
  -h:1 | --help:1 | help:1)
    usage
    exit 0
    ;;
  *)
    {
      echo "run.sh: unknown command '$*'. The router's own commands (install, start, ...) are"
      echo "build/bin/brevane's, for an installation: see the README."
      usage
    } >&2
    exit 2
    ;;
esac

# Runs its arguments as root when the CA folder is not ours to write.
as_root() {
  if [[ -w "$ca_folder" ]]; then "$@"; else sudo "$@"; fi
}

fingerprint() {
  openssl x509 -in "$1" -noout -fingerprint -sha256 2>/dev/null | sed 's/.*=//'
}

# Takes the given roots out of the user's NSS database, where the notifier put one under its
# nickname. Roots of other installations under that nickname stay.
untrust_browsers() {
  local db="${HOME:-}/.pki/nssdb"
  [[ $# -gt 0 && -n "${HOME:-}" && -e "$db/cert9.db" ]] || return 0
  if ! command -v certutil >/dev/null; then
    echo "run.sh: certutil (libnss3-tools) is missing: a development root may stay in $db" >&2
    return 0
  fi
  local ours=" " root current
  for root in "$@"; do ours+="$(fingerprint "$root") "; done
  # The notifier keeps one certificate under its nickname; a few rounds for older leftovers.
  for _ in 1 2 3 4; do
    current=$(certutil -d "sql:$db" -L -n "$nss_nickname" -a 2>/dev/null |
      openssl x509 -noout -fingerprint -sha256 2>/dev/null | sed 's/.*=//') || true
    [[ -n "$current" && "$ours" == *" $current "* ]] || return 0
    echo "run.sh: removing the development root from $db" >&2
    certutil -d "sql:$db" -D -n "$nss_nickname"
  done
}

# Takes every root that runs added out of the system's CA folder, and out of the browsers.
untrust_system() {
  local old=("$ca_folder/$trusted_prefix"*.crt)
  [[ -e "${old[0]}" ]] || return 0
  untrust_browsers "${old[@]}"
  echo "run.sh: removing the development root from $ca_folder" >&2
  as_root rm -f "${old[@]}"
  # Fresh mode: without it the tool leaves the links to removed files in /etc/ssl/certs, since
  # it cleans up only when it adds something.
  as_root "$ca_update" --fresh >/dev/null
}

# Holds the run's lock on descriptor 9 (the router inherits it), or says which router holds it.
lock_run() {
  mkdir -p "$run_dir"
  exec 9>>"$lock"
  if ! flock -n 9; then
    echo "run.sh: the router of $run_dir is running (pid $(cat "$run_dir/router.pid" 2>/dev/null ||
      echo unknown)): stop it first (Ctrl+C where it runs)" >&2
    exit 1
  fi
}

if [[ "$command" == uninstall ]]; then
  if [[ -d "$run_dir" ]]; then lock_run; fi
  roots=()
  if [[ -e "$data_dir/root.pem" ]]; then roots+=("$data_dir/root.pem"); fi
  untrust_browsers "${roots[@]}"
  untrust_system
  rm -rf "$run_dir"
  exit 0
fi

if [[ "$command" == notifier ]]; then exec_with_run brevane-notifier "${@:2}"; fi

lock_run

[[ "${BREVANE_RUN_SETUP:-1}" == 0 ]] || scripts/setup.sh --programs

mkdir -p "$run_dir/data" "$run_dir/logs" "$run_dir/ca"
if [[ -z "${BREVANE_SETTINGS:-}" ]]; then
  if [[ ! -e "$settings" ]] || ! grep -q '"rootStore"' "$settings"; then
    key=$(sed -n 's/.*"statusWrappingKey": *"\([^"]*\)".*/\1/p' "$settings" 2>/dev/null || true)
    [[ -n "$key" ]] || key=$(openssl rand -base64 16 | tr -d '=\n')
    cat >"$settings" <<EOF
{"statusWrappingKey": "$key",
 "rootStore": {"folder": "$run_dir/ca", "updateCommand": ["true"]},
 "firefoxDirs": []}
EOF
  fi
fi
export BREVANE_SETTINGS="$settings"

# The router makes its root at its first start: let it, then stop it again.
root="$data_dir/root.pem"
if [[ ! -e "$root" ]]; then
  (cd "$bin_dir" && exec ./brevane 9>&-) &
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
short=$(fingerprint "$root" | tr -d ':' | tr 'A-F' 'a-f' | cut -c1-16)
trusted="$ca_folder/$trusted_prefix$short.crt"
if [[ ! -e "$trusted" ]]; then
  untrust_system
  echo "run.sh: adding the development root to $ca_folder" >&2
  as_root install -m 0644 "$root" "$trusted"
  as_root "$ca_update" >/dev/null
fi

# Once the router (this process, after exec) listens: where things are, and what comes next.
announce() {
  local host domain
  host=$(sed -n 's/.*"pluginHost" *: *"\([^"]*\)".*/\1/p' "$settings" | head -n1)
  domain=$(sed -n 's/.*"webDomain" *: *"\([^"]*\)".*/\1/p' "$settings" | head -n1)
  host="${host:-localhost}" domain="${domain:-tarv.example}"
  for _ in $(seq 600); do
    kill -0 $$ 2>/dev/null || return 0
    if ss -ltnpH 'sport = :31237' 2>/dev/null | grep -q "pid=$$,"; then
      cat >&2 <<EOF
run.sh: the router listens on wss://$host:31237, realm "tarv".
  data folder    $data_dir
  log folder     $log_dir
  settings file  $settings
  pages          accepted from hosts under ".$domain" only, such as http://shop.$domain:8000
                 with "127.0.0.1 shop.$domain" in /etc/hosts; http://localhost is refused
  Chromium       trusts this router once "scripts/run.sh notifier" has run (in another
                 terminal; again after each fresh .run/)
  settings       scripts/settings.sh list | get KEY | set KEY VALUE | delete KEY
EOF
      return 0
    fi
    sleep 0.1
  done
}
(announce 9>&- &)

echo $$ >"$run_dir/router.pid"
cd "$bin_dir"
exec ./brevane
