"""The server's log during a soak: written to a file at a level that names why each connection
ended, which is also the level that logs every text. A follower process reads the file as it
grows, keeps the lines worth keeping (warnings, errors and failed pings) in a file of its own and
gives the disk space of what it has read back to the file system, so a long run does not fill the
disk; afterwards the kept lines of one connection are found by its client-side port."""
import ctypes
import ctypes.util
import os
import re
import time

# Every line holds " ▶ " and the level in four letters near its start.
_LEVEL = re.compile(rb" \xe2\x96\xb6 (CRIT|ERRO|WARN|NOTI|INFO|DEBU) ")
KEPT_LEVELS = (b"CRIT", b"ERRO", b"WARN")
# A failed ping is an INFO line; its message follows the reset sequence and a blank.
KEPT_TEXTS = (b"\x1b[0m Cannot ping client",)
# The level stands within the colour sequence, the time and the function name; the kept texts
# open a message, right after them.
HEAD_BYTES = 200
CHUNK = 8 << 20
PUNCH_STEP = 64 << 20
FALLOC_FL_KEEP_SIZE = 1
FALLOC_FL_PUNCH_HOLE = 2

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]


def punch_hole(fd, offset, length):
    """Frees the disk blocks of a range of the file; its size and the rest stay. False where the
    file system cannot."""
    return _libc.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0


def kept(head):
    """Whether the line starting with `head` (its first HEAD_BYTES or fewer) is kept."""
    level = _LEVEL.search(head)
    if level is not None and level.group(1) in KEPT_LEVELS:
        return True
    return any(t in head for t in KEPT_TEXTS)


def follow(path, kept_path, stop, poll=0.2):
    """Runs until `stop` (an Event) is set and the file has been read to its end: appends the
    kept lines to `kept_path` and frees what it has read of `path`. Reads into one buffer of its
    own, so its memory stays the same however long the run and its lines."""
    fd = os.open(path, os.O_RDWR)
    buf = bytearray(max(CHUNK, 2 * HEAD_BYTES))
    view = memoryview(buf)
    offset = punched = 0
    have = 0  # bytes in buf: the start of a line not yet ended, then what was just read
    long_line = None  # inside a line longer than the buffer: whether it is kept
    can_punch = True
    with open(kept_path, "ab") as out:
        while True:
            stopping = stop.is_set()
            n = os.preadv(fd, [view[have:]], offset)
            if n == 0:
                if stopping:
                    break
                time.sleep(poll)
                continue
            offset += n
            end = have + n
            start = 0
            while start < end:
                nl = buf.find(b"\n", start, end)
                if nl < 0:
                    break
                if long_line is None:
                    if kept(bytes(view[start:min(nl + 1, start + HEAD_BYTES)])):
                        out.write(view[start:nl + 1])
                elif long_line:
                    out.write(view[start:nl + 1])
                long_line = None
                start = nl + 1
            if start == 0 and end == len(buf):
                # No line end in the whole buffer: judged by its start, the rest passes through.
                if long_line is None:
                    long_line = kept(bytes(view[:HEAD_BYTES]))
                if long_line:
                    out.write(view[:end])
                start = end
            have = end - start
            buf[:have] = bytes(view[start:end])
            out.flush()
            if can_punch and offset - punched >= PUNCH_STEP:
                upto = (offset - have) // 4096 * 4096
                can_punch = punch_hole(fd, punched, upto - punched)
                punched = upto
        if have:
            out.write(view[:have])
            out.write(b"\n")
    view.release()
    os.close(fd)


_TIME = re.compile(rb"(\d\d):(\d\d):(\d\d)\.(\d\d\d) ")


def seconds_of_day(line):
    m = _TIME.search(line, 0, HEAD_BYTES)
    if m is None:
        return None
    h, mi, s, ms = (int(g) for g in m.groups())
    return h * 3600 + mi * 60 + s + ms / 1000


_PEER = re.compile(rb"->\S*:(\d+): ")


def lines_of_peers(kept_path, peers, window=15.0, limit=12):
    """The kept lines that name each client-side port of `peers` ("->127.0.0.1:PORT: "), in one
    pass over the file: {port: lines}. Each comes with the kept line before it when that is a
    failed ping (whose line names no connection). `peers` maps a port to a time (seconds of the
    day, UTC) or None; with a time, only lines within `window` seconds of it count, as a port is
    used again by later connections."""
    found = {port: [] for port in peers}
    previous = b""
    try:
        with open(kept_path, "rb") as f:
            for line in f:
                m = _PEER.search(line)
                port = m and int(m.group(1))
                if port in found and len(found[port]) < limit:
                    t, around = seconds_of_day(line), peers[port]
                    if around is None or t is None or \
                            abs((t - around + 43200) % 86400 - 43200) <= window:
                        if any(x in previous for x in KEPT_TEXTS):
                            found[port].append(previous.decode("utf-8", "replace").rstrip())
                        found[port].append(line.decode("utf-8", "replace").rstrip())
                previous = line
    except OSError as e:
        return {port: [f"(no kept log: {e})"] for port in peers}
    return found
