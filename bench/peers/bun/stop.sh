#!/bin/bash
# stop.sh PID: ends the relay that start.sh printed; only that pid is signalled. Its log in
# /tmp stays.
set -eu
# shellcheck source=bench/peers/lib.sh
. "$(dirname "$0")/../lib.sh"
stop_pid "${1:?usage: stop.sh PID}"
