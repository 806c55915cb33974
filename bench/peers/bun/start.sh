#!/bin/bash
# start.sh PORT [CPUS]: runs relay.js under the Bun installed by setup.sh on 127.0.0.1:PORT,
# pinned to CPUS (a taskset list such as 0,1) when given. Prints the pid once the port accepts;
# standard output and errors go to a temp file. stop.sh PID ends it.
set -eu
# shellcheck source=bench/peers/lib.sh
. "$(dirname "$0")/../lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
port=${1:?usage: start.sh PORT [CPUS]}
cpus=${2:-}
bun="$here/node_modules/.bin/bun"
test -x "$bun" || { echo "bun missing: run setup.sh" >&2; exit 1; }
log=$(mktemp /tmp/bun-peer.XXXXXX.log)
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
"${pin[@]}" "$bun" "$here/relay.js" "$port" </dev/null >"$log" 2>&1 &
pid=$!
wait_listening "$pid" "$port" bun "$log"
