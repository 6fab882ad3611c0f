# Sourced by run.sh and settings.sh (not a command): where a development run keeps everything,
# and how its programs start.
# Both scripts must find the same router: the same folders and the same settings file.
#
#   run_dir      BREVANE_RUN_DIR, else .run/
#   bin_dir      BREVANE_RUN_BIN, else bin/ of the build folder (BREVANE_BUILD_DIR, else build/)
#   PROGRAMDATA  unless set: $run_dir/data    (the data folder is $PROGRAMDATA/Tarv/Brevane)
#   LocalAppData unless set: $run_dir/logs    (the log folder is $LocalAppData/Tarv/Brevane)
#   settings     BREVANE_SETTINGS, else the development settings file $run_dir/settings.json
run_dir="${BREVANE_RUN_DIR:-$PWD/.run}"
bin_dir="${BREVANE_RUN_BIN:-${BREVANE_BUILD_DIR:-$PWD/build}/bin}"
export PROGRAMDATA="${PROGRAMDATA:-$run_dir/data}"
export LocalAppData="${LocalAppData:-$run_dir/logs}"
settings="${BREVANE_SETTINGS:-$run_dir/settings.json}"
data_dir="$PROGRAMDATA/Tarv/Brevane"
log_dir="$LocalAppData/Tarv/Brevane"

# Runs bin_dir's program $1 with the rest as arguments and the run's settings file, once a
# router has run with these folders (it makes the root and the status key that they read).
exec_with_run() {
  local program="$bin_dir/$1" me
  me=$(basename "$0")
  shift
  if [[ ! -x "$program" ]]; then
    echo "$me: $program is missing: scripts/run.sh builds it" >&2
    exit 1
  fi
  if [[ ! -e "$data_dir/root.pem" ]]; then
    echo "$me: no router has run with $data_dir yet: start one with scripts/run.sh" >&2
    exit 1
  fi
  export BREVANE_SETTINGS="$settings"
  exec "$program" "$@"
}
