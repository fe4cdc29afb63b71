#!/usr/bin/env bash
# A throwaway PostgreSQL server for trying the examples: a fresh cluster in a new folder under the
# temporary folder, on 127.0.0.1 and a free port, with password authentication for every connection.
#
#   bash scripts/pg_throwaway.sh             start one: the settings to export on stdout, where it runs
#                                            and the command that stops it on stderr
#   bash scripts/pg_throwaway.sh stop DIR    stop the cluster in DIR and remove DIR with everything in it
#
# The superuser is "postgres" with a random password, kept in DIR/password, which only you can read
# (mode 0600): the printed line sets PGPASSWORD from that file, so the password itself never appears on a
# command line or in the shell's history. stdout is shell code: `eval "$(bash scripts/pg_throwaway.sh)"`
# sets the variables at once. Needs Debian's PostgreSQL server (scripts/setup.sh installs it); as root the
# server runs as the "postgres" account, since PostgreSQL refuses to run as root.
set -euo pipefail

MARK=.tarnwick-pg-throwaway  # names a folder this script made, the only kind `stop` removes
SUPERUSER=postgres

die() {
  echo "pg_throwaway.sh: $*" >&2
  exit 1
}

bin_dir() {
  local found
  found=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k4 -n | tail -n 1)
  [ -n "$found" ] && [ -x "$found/initdb" ] ||
    die "PostgreSQL server not found under /usr/lib/postgresql/*/bin: install the Debian package postgresql (scripts/setup.sh does)"
  printf '%s\n' "$found"
}

# Runs a server tool as the account that owns the cluster: "postgres" when we are root.
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

stop() {
  local dir=$1 bin
  [ -d "$dir" ] && [ -f "$dir/$MARK" ] || die "$dir is not a folder that pg_throwaway.sh made; nothing stopped"
  bin=$(bin_dir)
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_server "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || die "could not stop the server in $dir"
  fi
  rm -rf -- "$dir"
}

start() {
  local bin dir port attempt shown self
  bin=$(bin_dir)
  if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    die "no 'postgres' account to run the server as (the Debian package postgresql creates it)"
  fi
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-pg-XXXXXX")
  # Until the server runs, a failure or Ctrl-C removes everything made so far.
  trap 'as_server "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true; rm -rf -- "$dir"' EXIT
  trap 'exit 130' INT TERM
  touch "$dir/$MARK"
  chmod 755 "$dir"  # the server account passes through to its own folders
  as_server test -x "$dir" || die "the postgres account cannot reach $dir: set TMPDIR to a folder it may pass"
  mkdir "$dir/sock" "$dir/server" "$dir/data"
  chmod 700 "$dir/data"
  (umask 077 && python3 -c 'import secrets; print(secrets.token_urlsafe(18))' >"$dir/password")
  install -m 600 "$dir/password" "$dir/server/pwfile"
  touch "$dir/log"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres:postgres "$dir/sock" "$dir/server" "$dir/server/pwfile" "$dir/log" "$dir/data"
  fi
  as_server "$bin/initdb" -D "$dir/data" -U "$SUPERUSER" --pwfile="$dir/server/pwfile" \
    --auth-local=scram-sha-256 --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/server/initdb.log" 2>&1 ||
    die "initdb failed: $(tail -n 3 "$dir/server/initdb.log" | tr '\n' ' ')"
  rm -rf -- "$dir/server"
  for attempt in 1 2 3; do  # another process may take the free port before the server does
    port=$(free_port)
    # pg_ctl hands -o to a shell: the folder goes in quoted.
    if as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w \
      -o "-c listen_addresses=127.0.0.1 -p $port -k '$dir/sock'" start >/dev/null; then
      trap - EXIT INT TERM
      printf -v shown '%q' "$dir"
      printf -v self '%q' "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
      # The settings on stdout, for eval; what a person needs to read on stderr, which eval leaves alone.
      cat <<EOF
export PGHOST=127.0.0.1 PGPORT=$port PGUSER=$SUPERUSER PGDATABASE=postgres
export PGPASSWORD="\$(cat $shown/password)"
EOF
      cat >&2 <<EOF
PostgreSQL $(basename "$(dirname "$bin")") runs on 127.0.0.1:$port, its cluster in $shown
To stop it and remove the cluster: bash $self stop $shown
EOF
      return 0
    fi
    [ "$attempt" -lt 3 ] || die "the server did not start: $(tail -n 3 "$dir/log" | tr '\n' ' ')"
  done
}

case "${1:-}" in
  "") start ;;
  stop)
    [ $# -eq 2 ] || die "usage: pg_throwaway.sh stop DIR"
    stop "$2"
    ;;
  *) die "usage: pg_throwaway.sh [stop DIR]" ;;
esac
