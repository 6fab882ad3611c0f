#!/bin/sh
# Builds the Go peer offline from Debian's packages: build_boltpeer.sh SRC_DIR OUT GOCACHE
set -eu
if ! command -v go >/dev/null 2>&1; then
  echo "go is missing: the bbolt peer tests need golang-go and golang-github-coreos-bbolt-dev" \
       "(scripts/setup.sh --tests installs them)" >&2
  exit 1
fi
if [ ! -d /usr/share/gocode/src/go.etcd.io/bbolt ]; then
  echo "bbolt sources are missing: install golang-github-coreos-bbolt-dev" \
       "(scripts/setup.sh --tests installs it)" >&2
  exit 1
fi
mkdir -p "$3" "$(dirname "$2")"
cd "$1"
exec env GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOCACHE="$3" GOTOOLCHAIN=local \
  go build -o "$2" .
