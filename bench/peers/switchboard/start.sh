#!/bin/bash
# start.sh PORT [CPUS]: runs the Switchboard binary ($SWITCHBOARD_BIN, default
# build/release/switchboard of this tree) on PORT with the benchmark config (logLevel 2,
# pingInterval 30, management unprotected, release mode; an admin port with
# $SWITCHBOARD_ADMIN_PORT), so compare.sh can run it beside the peers. Pinned to CPUS when
# given. Prints the pid once the port accepts; stop.sh PID ends it.
set -eu
# shellcheck source=bench/peers/lib.sh
. "$(dirname "$0")/../lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
port=${1:?usage: start.sh PORT [CPUS]}
cpus=${2:-}
bin=${SWITCHBOARD_BIN:-$here/../../../build/release/switchboard}
test -x "$bin" || { echo "no server binary at $bin" >&2; exit 1; }
dir=$(mktemp -d /tmp/switchboard-peer.XXXXXX)
printf 'port: %s\nlogLevel: 2\nmanagementProtect: false\npingInterval: 30\n' "$port" >"$dir/config.yml"
# SWITCHBOARD_ADMIN_PORT: also serve /metrics there (loadgen's --metrics-port samples it).
if [ -n "${SWITCHBOARD_ADMIN_PORT:-}" ]; then
    printf 'adminPort: %s\n' "$SWITCHBOARD_ADMIN_PORT" >>"$dir/config.yml"
fi
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
(cd "$dir" && SWITCHBOARD_MODE=release TZ=UTC exec "${pin[@]}" "$bin" -configPath "$dir/config.yml" \
    </dev/null >"$dir/stdout" 2>"$dir/stderr") &
pid=$!
wait_listening "$pid" "$port" switchboard "$dir/stderr"
