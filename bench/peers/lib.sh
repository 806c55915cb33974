# shellcheck shell=bash
# Shared by the start.sh and stop.sh scripts; sourced, not run.

# wait_listening PID PORT NAME HINT: prints PID and returns 0 once 127.0.0.1:PORT accepts
# (up to 10 s); returns 1 when the process exits first or the time runs out, after printing
# HINT (a log to look at) on standard error and, on a timeout, sending SIGTERM to PID.
wait_listening() {
    local pid=$1 port=$2 name=$3 hint=$4
    for _ in $(seq 100); do
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "$name exited during start-up; see $hint" >&2
            return 1
        fi
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$pid"
            return 0
        fi
        sleep 0.1
    done
    echo "$name did not accept on port $port within 10 s; see $hint" >&2
    kill -TERM "$pid" 2>/dev/null || true
    return 1
}

# stop_pid PID: SIGTERM to PID, up to 10 s for it to exit, then SIGKILL to the same pid.
# Only that pid is signalled.
stop_pid() {
    local pid=$1
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

# prefix_of PID PATTERN: the first word matching PATTERN (a grep -o regex) in PID's command
# line, which is where each server's temp dir is named.
prefix_of() {
    tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -o "$2" | head -n 1 || true
}

# stop_and_remove PID PATTERN: stop_pid, then removes the temp dir that prefix_of finds.
stop_and_remove() {
    local dir
    dir=$(prefix_of "$1" "$2")
    stop_pid "$1"
    if [ -n "$dir" ]; then
        rm -rf "$dir"
    fi
}
