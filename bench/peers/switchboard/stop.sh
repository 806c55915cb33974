#!/bin/bash
# stop.sh PID: ends the server that start.sh printed and removes its temp dir. Only that pid
# is signalled.
set -eu
# shellcheck source=bench/peers/lib.sh
. "$(dirname "$0")/../lib.sh"
stop_and_remove "${1:?usage: stop.sh PID}" '/tmp/switchboard-peer\.[A-Za-z0-9]*'
