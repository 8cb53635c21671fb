"""Processes as /proc shows them: state, parent and CPU time, the system call
a sleeping process waits in, its children, and its memory. (The C++ tests
read the same files in tests/game/process/child_process.cpp.)"""

import fcntl
import os
import signal
import struct
import termios

# The numbers of read(2) and poll(2) in /proc/PID/syscall, where they are
# known (aarch64 has no poll: the C library's poll calls ppoll).
_SYSCALLS = {"x86_64": {"read": 0, "poll": 7}, "aarch64": {"read": 63, "poll": 73}}
READ_SYSCALL = _SYSCALLS.get(os.uname().machine, {}).get("read")
POLL_SYSCALL = _SYSCALLS.get(os.uname().machine, {}).get("poll")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name, the state
    first (then the parent, the process group, the session): the name in
    parentheses may hold blanks, so they are counted from after it."""
    with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
        return stat.read().rsplit(")", 1)[1].split()


def process_state(pid):
    """The one-letter state of a process (R running, S sleeping, Z zombie ...)."""
    return stat_fields(pid)[0]


def cpu_ticks(pid):
    """User and system time of a process, in clock ticks."""
    fields = stat_fields(pid)
    return int(fields[11]) + int(fields[12])


def blocked_call(pid):
    """The system call a sleeping process waits in, and its first argument
    (the file descriptor for a read or write); None while it runs."""
    with open(f"/proc/{pid}/syscall", encoding="ascii") as call:
        fields = call.read().split()
    if len(fields) < 2 or not fields[0].isdigit():
        return None  # running, or not known
    return int(fields[0]), int(fields[1], 16)


def unread_bytes(fd):
    """How many bytes wait in a pipe or socket for its reader."""
    buffer = fcntl.ioctl(fd, termios.FIONREAD, struct.pack("i", 0))
    return struct.unpack("i", buffer)[0]


def blocked_in_read(pid, fd):
    """Whether the process sleeps in a read of descriptor `fd`."""
    if READ_SYSCALL is None:
        raise OSError(f"the number of read(2) on {os.uname().machine} is not known here")
    return process_state(pid) == "S" and blocked_call(pid) == (READ_SYSCALL, fd)


def read_calls(pid):
    """How many read system calls the process has made (syscr of /proc/PID/io)."""
    with open(f"/proc/{pid}/io", encoding="ascii") as io:
        for line in io:
            if line.startswith("syscr:"):
                return int(line.split()[1])
    return 0


def processes():
    """(pid, parent, process group, session, state) of every process there is."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = stat_fields(entry)
        except (OSError, IndexError):
            continue  # gone meanwhile
        found.append((int(entry), int(fields[1]), int(fields[2]), int(fields[3]), fields[0]))
    return found


def command_line(pid):
    """A process's command line, a tuple; empty once it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            words = cmdline.read().split(b"\0")[:-1]
    except OSError:
        return ()
    return tuple(os.fsdecode(word) for word in words)


def children_of(pid):
    """The processes whose parent is `pid` and that have not ended (zombies
    left out)."""
    return [child for child, parent, _, _, state in processes() if parent == pid and state != "Z"]


def memory(pid):
    """The fields of /proc/PID/smaps_rollup (Rss, Pss, Private_Dirty ...), in KiB."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as rollup:
        for line in rollup:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields


def peak_memory(pid):
    """VmHWM, the most resident memory the process has had, in KiB."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise OSError(f"no VmHWM for process {pid}")


def kill(pid, sig=signal.SIGKILL):
    """Sends a signal to a process that may have ended meanwhile."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass
