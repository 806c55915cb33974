"""What /proc shows of a running server: open descriptors and resident memory."""
import os
import time

TCP_STATES = {"01": "ESTABLISHED", "04": "FIN_WAIT1", "05": "FIN_WAIT2", "06": "TIME_WAIT",
              "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK", "0A": "LISTEN"}


def tcp_sockets(pid):
    """Socket inode -> (local port, remote port, state) for the process's TCP sockets."""
    found = {}
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    cols = line.split()
                    local, remote = (int(a.rsplit(":", 1)[1], 16) for a in cols[1:3])
                    found[cols[9]] = (local, remote, TCP_STATES.get(cols[3], cols[3]))
        except OSError:
            pass
    return found


def fds(pid):
    """Descriptor -> what it points at."""
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return out


def fd_count(pid, skip_remote_ports=()):
    """Open descriptors, leaving out TCP connections to the given remote ports."""
    if not skip_remote_ports:
        return len(os.listdir(f"/proc/{pid}/fd"))
    sockets = tcp_sockets(pid)
    skipped = sum(1 for target in fds(pid).values()
                  if sockets.get(target[8:-1], (0, 0, ""))[1] in skip_remote_ports)
    return len(fds(pid)) - skipped


def describe_fds(pid):
    """One line per descriptor: its target and, for TCP sockets, the ports and state."""
    sockets = tcp_sockets(pid)
    lines = []
    for fd, target in sorted(fds(pid).items()):
        if target.startswith("socket:[") and target[8:-1] in sockets:
            local, remote, state = sockets[target[8:-1]]
            target += f" port {local} -> {remote} {state}"
        lines.append(f"{fd}: {target}")
    return lines


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def wait_fds_at_most(pid, limit, timeout=15.0, skip_remote_ports=()):
    """Waits until the process holds at most `limit` descriptors; returns the last count."""
    deadline = time.monotonic() + timeout
    n = fd_count(pid, skip_remote_ports)
    while n > limit and time.monotonic() < deadline:
        time.sleep(0.05)
        n = fd_count(pid, skip_remote_ports)
    return n
