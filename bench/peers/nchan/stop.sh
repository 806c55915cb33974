#!/bin/bash
# stop.sh PID: ends the nginx master that start.sh printed (its workers leave with it) and
# removes its temp prefix, which the master's title names. Only that pid is signalled.
set -eu
# shellcheck source=bench/peers/lib.sh
. "$(dirname "$0")/../lib.sh"
stop_and_remove "${1:?usage: stop.sh PID}" '/tmp/nchan-peer\.[A-Za-z0-9]*'
