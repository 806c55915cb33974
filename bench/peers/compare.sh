#!/bin/bash
# compare.sh LOADGEN [PEER...]: runs the side-by-side scenarios against each server (switchboard,
# nchan, bun by default): fan-out N=1000 (M=2000) and N=10000 (M=200) with P=1 and P=8, and idle memory
# with N=10000. Every scenario gets a fresh server on a free loopback port, pinned to cores 0,1
# with loadgen on the others when there are 4 or more cores; the server is stopped by the pid
# its start.sh printed. One JSON line per scenario on standard output, the human line on
# standard error. Exit status 1 when a scenario failed or counted a fault.
set -u
loadgen=${1:?usage: compare.sh LOADGEN [PEER...]}
shift
peers=("$@")
[ ${#peers[@]} -eq 0 ] && peers=(switchboard nchan bun)
here=$(cd "$(dirname "$0")" && pwd)
cores=$(nproc)
server_cpus=""
load=()
if [ "$cores" -ge 4 ]; then
    server_cpus=0,1
    load=(taskset -c "2-$((cores - 1))")
fi

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

status=0
scenario() {
    local peer=$1
    shift
    local port pid
    port=$(free_port)
    if ! pid=$("$here/$peer/start.sh" "$port" $server_cpus); then
        echo "$peer: start failed" >&2
        status=1
        return
    fi
    local extra=()
    [ "$1" = idle ] && extra=(--server-pid "$pid")
    echo "# $peer: loadgen --target $peer --mode $* ${extra[*]}" >&2
    # timeout bounds a run whose own --timeout failed to end it.
    if ! timeout 300 "${load[@]}" "$loadgen" --target "$peer" --port "$port" --threads 4 \
        --mode "$@" "${extra[@]}"; then
        status=1
    fi
    "$here/$peer/stop.sh" "$pid"
}

for peer in "${peers[@]}"; do
    for p in 1 8; do
        scenario "$peer" fanout --subscribers 1000 --publishers "$p" --texts 2000 --timeout 120
        scenario "$peer" fanout --subscribers 10000 --publishers "$p" --texts 200 --timeout 120
    done
    scenario "$peer" idle --subscribers 10000 --settle 2 --timeout 120
done
exit $status
