"""A minimal Debian (12 or 13, the suite a caller's choice) booted under
systemd-nspawn with a real systemd as its PID 1: the root made once by
debootstrap and cached, a fresh copy of it for each run, the boot, commands
run inside, a veth link to it, and a teardown that leaves no process, mount,
link or cgroup behind, however the run ends."""

import fcntl
import glob
import os
import shutil
import signal
import subprocess
import time

# The suites a root can be made of: Debian 12 and 13, each with its own
# systemd. Without a suite named, MUD_BATTLE_BOOTED_SUITE, else the first.
SUITES = ("bookworm", "trixie")
VARIANT = "minbase"  # apt and dpkg, nothing a system needs to boot
# What the booted tests need inside beyond the minimal base, and why:
INCLUDE = (
    "systemd",       # the init that runs the package's units
    "systemd-sysv",  # /sbin/init, which systemd-nspawn -b boots
    "dbus",          # the system bus that logind and systemctl's queries expect
    "iproute2",      # ip: the container's end of the veth link
    "telnet",        # Debian's telnet client, played at a terminal inside
    "tmux",          # the terminal it runs in
    "websocketd",    # what the package recommends: the web unit's bridge
)
# Raised whenever what is done to the root after debootstrap changes.
RECIPE = 1
# What the host's own steps of doc/serving.md install inside with apt (its
# fail2ban and nftables steps), as a fresh host would from Debian's archive.
# The container has no network, so they are fetched once by the root's own
# apt (a chroot), with the lists it found them in, and kept beside the
# cached root; each run's root gets them, and apt installs them from there.
# Apart from the root, so that the root and its stamp stay as they are.
HOST_STEP_PACKAGES = ("fail2ban", "python3-systemd", "nftables")
HOST_STEP_RECIPE = 1
DEFAULT_CACHE = "/var/cache/mud-battle-booted"
HOSTNAME = "mud-battle-booted"

# Every wait is bounded by one of these; none decides what a test sees.
DEBOOTSTRAP_SECONDS = 420  # fetching and unpacking some 130 packages
BOOT_SECONDS = 60
COMMAND_SECONDS = 120
STOP_SECONDS = 30
POLL_SECONDS = 0.05

# Commands inside run with this environment and no other.
INSIDE_ENVIRONMENT = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                      "LANG=C.UTF-8", "TERM=xterm", "HOME=/root",
                      "DEBIAN_FRONTEND=noninteractive"]


class ContainerError(AssertionError):
    """The container could not be made, booted, driven or cleaned up."""


def chosen_suite(suite=None):
    """The suite named, or MUD_BATTLE_BOOTED_SUITE, or the first of SUITES;
    one of SUITES in any case."""
    suite = suite or os.environ.get("MUD_BATTLE_BOOTED_SUITE") or SUITES[0]
    if suite not in SUITES:
        raise ContainerError(f"no root is made of {suite!r}: the suites are {', '.join(SUITES)}")
    return suite


def stamp_text(suite):
    """What the cached root was made with; a root made otherwise is stale."""
    return (f"suite={suite}\nvariant={VARIANT}\ninclude={','.join(sorted(INCLUDE))}\n"
            f"recipe={RECIPE}\n")


def _main_sources():
    """(URI, suites) of every enabled source of Debian's main component that
    apt uses on this machine, in its own files' order."""
    found = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path, encoding="utf-8") as sources:
            for stanza in sources.read().split("\n\n"):
                fields = {}
                for line in stanza.splitlines():
                    if ":" in line and not line.startswith(("#", " ")):
                        name, value = line.split(":", 1)
                        fields[name.strip().lower()] = value.split()
                if ("deb" in fields.get("types", []) and "main" in fields.get("components", [])
                        and fields.get("enabled", ["yes"]) != ["no"] and fields.get("uris")):
                    found.append((fields["uris"][0], fields.get("suites", [])))
    for path in ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*.list"))]:
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as sources:
            for line in sources:
                words = [word for word in line.split("#", 1)[0].split() if not word.startswith("[")]
                if len(words) >= 4 and words[0] == "deb" and "main" in words[3:]:
                    found.append((words[1], [words[2]]))
    return found


def debian_mirror(suite):
    """The Debian archive apt already uses on this machine for the suite's
    main component; for a suite apt has no source of (trixie on a bookworm
    host), the archive of the host's own release, which carries every suite
    (MUD_BATTLE_BOOTED_MIRROR, if set, instead)."""
    if os.environ.get("MUD_BATTLE_BOOTED_MIRROR"):
        return os.environ["MUD_BATTLE_BOOTED_MIRROR"]
    sources = _main_sources()
    for uri, suites in sources:
        if suite in suites:
            return uri
    # A release's own source names it plainly (bookworm); its updates and
    # security sources add a suffix (bookworm-security), and live elsewhere.
    for uri, suites in sources:
        if any(name in SUITES for name in suites):
            return uri
    raise ContainerError(f"apt has no source of Debian's main component for {suite}: "
                         "set MUD_BATTLE_BOOTED_MIRROR")


def cached_root(cache, suite, log):
    """The cached root of the suite for this stamp, made first if missing or
    stale, in a folder of the suite's own under `cache`, so that each suite
    keeps its root. A lock keeps two runs from making or reading it at once;
    a root is only ever renamed into place whole, its stamp written after it."""
    cache = os.path.join(cache, suite)
    os.makedirs(cache, exist_ok=True)
    root = os.path.join(cache, "root")
    stamp = os.path.join(cache, "stamp")
    lock = open(os.path.join(cache, "lock"), "w", encoding="ascii")  # pylint: disable=consider-using-with
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        current = None
        if os.path.exists(stamp) and os.path.isdir(root):
            with open(stamp, encoding="ascii") as made_with:
                current = made_with.read()
        if current == stamp_text(suite):
            log(f"cached root {root} is current ({suite}, {len(INCLUDE)} packages beyond {VARIANT})")
            return root, lock
        log(f"making the root in {cache}: "
            + ("none cached" if current is None else "the cached one was made with another package list"))
        fresh = os.path.join(cache, f"root.new-{os.getpid()}")
        for leftover in glob.glob(os.path.join(cache, "root.new-*")) + glob.glob(os.path.join(cache, "root.old-*")):
            shutil.rmtree(leftover, ignore_errors=True)
        mirror = debian_mirror(suite)
        started = time.monotonic()
        try:
            done = subprocess.run(
                ["debootstrap", f"--variant={VARIANT}", f"--include={','.join(INCLUDE)}",
                 suite, fresh, mirror],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=DEBOOTSTRAP_SECONDS,
                check=False)
        except subprocess.TimeoutExpired:
            shutil.rmtree(fresh, ignore_errors=True)
            raise ContainerError(f"debootstrap from {mirror} took over {DEBOOTSTRAP_SECONDS} s") from None
        if done.returncode != 0:
            shutil.rmtree(fresh, ignore_errors=True)
            raise ContainerError(f"debootstrap from {mirror} failed:\n"
                                 + done.stdout.decode(errors="replace")[-3000:])
        _finish_root(fresh)
        if os.path.exists(stamp):
            os.unlink(stamp)
        if os.path.isdir(root):
            old = os.path.join(cache, f"root.old-{os.getpid()}")
            os.rename(root, old)
            shutil.rmtree(old)
        os.rename(fresh, root)
        with open(stamp, "w", encoding="ascii") as made_with:
            made_with.write(stamp_text(suite))
        log(f"debootstrap {suite} from {mirror}: {time.monotonic() - started:.0f} s")
        return root, lock
    except BaseException:
        lock.close()
        raise


def _finish_root(root):
    """What debootstrap leaves of the host in the root, replaced: a name of
    its own, and no downloaded packages kept."""
    with open(os.path.join(root, "etc/hostname"), "w", encoding="ascii") as name:
        name.write(HOSTNAME + "\n")
    for package in glob.glob(os.path.join(root, "var/cache/apt/archives/*.deb")):
        os.unlink(package)


def copy_root(cached, into):
    """A copy of the cached root for one run: nothing one run does reaches
    the next. Shares blocks with the cache where the file system can."""
    subprocess.run(["cp", "-a", "--reflink=auto", cached, into], check=True, timeout=COMMAND_SECONDS)


def start_time(pid):
    """The process's start time in clock ticks (with its id, which process it
    is: ids come round again), or None when it has ended (a zombie too)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    if fields[0] in ("Z", "X"):
        return None
    return int(fields[19])


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as comm:
            return comm.read().strip()
    except OSError:
        return None


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
    return found


def _cgroup_roots():
    """Where this host mounts cgroup2 and the name=systemd hierarchy: nspawn
    makes its "payload" and "supervisor" groups in both, beneath the cgroup
    it starts in, which is why it starts in a cgroup of the run's own."""
    roots = []
    with open("/proc/self/mounts", encoding="utf-8", errors="replace") as mounts:
        for line in mounts:
            _, where, kind, options = line.split()[:4]
            if kind == "cgroup2" or (kind == "cgroup" and "name=systemd" in options.split(",")):
                roots.append(where)
    return roots


class Container:
    """systemd-nspawn -b of ROOT, a machine called NAME. Its PID 1 is
    systemd; commands go in with nsenter (there is no machined to ask)."""

    def __init__(self, root, name, log_path, host_address, container_address, extra_addresses):
        self.root = root
        self.name = name
        self.log_path = log_path
        self.link = f"ve-{name}"  # nspawn's host side of the veth pair
        self.host_address = host_address
        self.container_address = container_address
        self.extra_addresses = extra_addresses
        self.nspawn = None  # the Popen, in the run that started it
        self.nspawn_pid = None
        self.nspawn_start = None
        self.init_pid = None
        self.init_start = None
        self.namespaces = []  # the container's PID and mount namespaces
        self.cgroups = [os.path.join(where, f"mud-battle-booted-{name}") for where in _cgroup_roots()]

    def command(self):
        """The boot, each option with the reason it is there."""
        return [
            "systemd-nspawn",
            # No machined runs on this host to register with: without this,
            # nspawn fails with "Failed to open system bus".
            "--register=no",
            # No systemd on the host to make a scope unit: the container stays
            # in the cgroup nspawn was started in (the run's own, see start()).
            "--keep-unit",
            # Boot the root's init, systemd, as PID 1 of the container.
            "--boot",
            "--directory", self.root,
            # A name of the run's own; the host's end of the veth is ve-NAME.
            "--machine", self.name,
            # A network namespace of its own, joined to the host by one veth
            # pair: the units' fixed ports (4000, 8080) touch no host port, and
            # the host reaches the container only over that link.
            "--network-veth",
            # bpf(2) is not in nspawn's own system call filter; the container's
            # systemd needs it for the game's IPAddressDeny= firewall.
            "--system-call-filter=bpf",
            # The container's journal stays inside the copy of the root, never
            # linked into the host's /var/log/journal.
            "--link-journal=no",
            # Boot messages go to the log; nothing is read from the console.
            "--console=read-only",
        ]

    def start(self):
        for cgroup in self.cgroups:
            os.makedirs(cgroup, exist_ok=True)
        environment = dict(os.environ)
        # A cgroup2 tree for the container's systemd even on this host's mixed
        # hierarchies: the BPF firewall of IPAddressDeny= works on cgroup2 only.
        environment["SYSTEMD_NSPAWN_UNIFIED_HIERARCHY"] = "1"
        cgroups = self.cgroups

        def into_own_cgroup():
            for cgroup in cgroups:
                with open(os.path.join(cgroup, "cgroup.procs"), "w", encoding="ascii") as procs:
                    procs.write("0")

        with open(self.log_path, "ab") as log:
            self.nspawn = subprocess.Popen(  # pylint: disable=consider-using-with
                self.command(), stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=environment,
                start_new_session=True, preexec_fn=into_own_cgroup)
        self.nspawn_pid = self.nspawn.pid
        self.nspawn_start = start_time(self.nspawn_pid)
        deadline = time.monotonic() + BOOT_SECONDS
        while self.init_pid is None:
            # nspawn's child becomes the container's PID 1 once it has
            # executed the root's systemd.
            inits = [pid for pid in children(self.nspawn_pid) if command_name(pid) == "systemd"]
            if inits:
                self.init_pid = inits[0]
                self.init_start = start_time(self.init_pid)
                self.namespaces = [os.readlink(f"/proc/{self.init_pid}/ns/{kind}")
                                   for kind in ("pid", "mnt")]
            elif self.nspawn.poll() is not None or time.monotonic() > deadline:
                raise ContainerError(f"systemd-nspawn started no container:\n{self.log_tail()}")
            else:
                time.sleep(POLL_SECONDS)
        # Until its manager answers, systemctl inside cannot even connect.
        state = None
        while state not in ("running", "degraded"):
            if time.monotonic() > deadline:
                raise ContainerError(f"the container's systemd is {state!r} after {BOOT_SECONDS} s:\n"
                                     + self.log_tail())
            done = self.run(["systemctl", "is-system-running"], check=False)
            state = done.stdout.strip()
            if state not in ("running", "degraded"):
                time.sleep(POLL_SECONDS)
        if state != "running":
            failed = self.run(["systemctl", "--failed", "--no-legend", "--plain"], check=False).stdout
            raise ContainerError(f"the container booted {state}:\n{failed}")
        self._connect_link()

    def _connect_link(self):
        """Addresses on the veth link only: the container's one, and the
        host's several (the connection limits are per source address)."""
        for address in [self.host_address, *self.extra_addresses]:
            subprocess.run(["ip", "address", "add", f"{address}/24", "dev", self.link], check=True,
                           timeout=COMMAND_SECONDS)
        subprocess.run(["ip", "link", "set", self.link, "up"], check=True, timeout=COMMAND_SECONDS)
        self.run(["ip", "address", "add", f"{self.container_address}/24", "dev", "host0"])
        self.run(["ip", "link", "set", "host0", "up"])

    def run(self, command, input_bytes=None, check=True, timeout=COMMAND_SECONDS, text=True):
        """A command inside the container (all its namespaces, its root), as
        root, with the environment INSIDE_ENVIRONMENT only."""
        done = subprocess.run(
            ["nsenter", "--target", str(self.init_pid), "--all",
             "env", "-i", *INSIDE_ENVIRONMENT, *command],
            input=input_bytes if input_bytes is not None else (None if text else b""),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, check=False, text=text)
        if check and done.returncode != 0:
            raise ContainerError(f"inside: {' '.join(command)} exited {done.returncode}:\n"
                                 f"{done.stdout}{done.stderr}")
        return done

    def sh(self, script, check=True, timeout=COMMAND_SECONDS):
        return self.run(["sh", "-c", script], check=check, timeout=timeout)

    def path(self, inside):
        """Where a path of the container lies on the host."""
        return os.path.join(self.root, inside.lstrip("/"))

    def log_tail(self, lines=60):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                return "".join(log.readlines()[-lines:])
        except OSError:
            return ""

    def described(self):
        """The system booted as it names itself, and its systemd: "Debian
        GNU/Linux 13 (trixie), systemd 257 (257.13-1~deb13u1)"."""
        release = dict(line.split("=", 1) for line in self.run(["cat", "/etc/os-release"]).stdout.splitlines()
                       if "=" in line)
        name = release.get("PRETTY_NAME", "an unnamed system").strip('"')
        return f"{name}, {self.run(['systemctl', '--version']).stdout.splitlines()[0]}"

    def state(self):
        """What another process needs to stop this container: see from_state."""
        return {"root": self.root, "name": self.name, "log_path": self.log_path,
                "nspawn": [self.nspawn_pid, self.nspawn_start],
                "init": [self.init_pid, self.init_start], "namespaces": self.namespaces}

    @classmethod
    def from_state(cls, state):
        """The container another process started, to be stopped from here."""
        container = cls(state["root"], state["name"], state["log_path"], None, None, [])
        container.nspawn_pid, container.nspawn_start = state["nspawn"]
        container.init_pid, container.init_start = state["init"]
        container.namespaces = state["namespaces"]
        return container

    def _nspawn_running(self):
        if self.nspawn is not None:
            return self.nspawn.poll() is None
        return self.nspawn_pid is not None and start_time(self.nspawn_pid) == self.nspawn_start

    def _wait_for_nspawn(self, timeout):
        deadline = time.monotonic() + timeout
        while self._nspawn_running():
            if time.monotonic() > deadline:
                return False
            time.sleep(POLL_SECONDS)
        return True

    def _signal(self, pid, started, number):
        """Signals the process only if it still is the one that was started."""
        if pid is not None and start_time(pid) == started:
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                pass

    def stop(self):
        """Halts the container (SIGTERM to nspawn asks its systemd to halt);
        should that not end it in time, its PID 1 is killed, which ends every
        process of its PID namespace. Then nothing of it may be left."""
        if self._nspawn_running():
            self._signal(self.nspawn_pid, self.nspawn_start, signal.SIGTERM)
            if not self._wait_for_nspawn(STOP_SECONDS):
                self._signal(self.init_pid, self.init_start, signal.SIGKILL)
                if not self._wait_for_nspawn(STOP_SECONDS):
                    self._signal(self.nspawn_pid, self.nspawn_start, signal.SIGKILL)
                    self._wait_for_nspawn(STOP_SECONDS)
        # Everything of the container went with its PID namespace; should
        # anything have been left, it goes by its id.
        deadline = time.monotonic() + STOP_SECONDS
        while (left := self.processes()) and time.monotonic() < deadline:
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(POLL_SECONDS)
        remove_cgroups(self.cgroups)
        propagate = os.path.join("/run/systemd/nspawn/propagate", self.name)
        if os.path.isdir(propagate) and not any(self.root in line for line in open_mounts()):
            shutil.rmtree(propagate, ignore_errors=True)

    def processes(self):
        """Processes in the container's PID or mount namespace (its PID 1, all
        it started, and whatever nsenter put there), or in the run's cgroups
        (nspawn itself)."""
        found = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                if any(os.readlink(f"/proc/{entry}/ns/{kind}") in self.namespaces
                       for kind in ("pid", "mnt")) and start_time(int(entry)) is not None:
                    found.add(int(entry))
            except OSError:
                continue
        for cgroup in self.cgroups:
            for procs in glob.glob(os.path.join(cgroup, "**", "cgroup.procs"), recursive=True):
                try:
                    with open(procs, encoding="ascii") as listed:
                        found.update(int(line) for line in listed if line.strip())
                except OSError:
                    continue
        return sorted(found)

    def leftovers(self):
        """What is left of the container on the host: processes, mounts,
        the veth link, cgroups, nspawn's run-time folders."""
        left = []
        if self.processes():
            left.append(f"processes {self.processes()}")
        mounts = [line for line in open_mounts() if self.root in line]
        if mounts:
            left.append(f"mounts {mounts}")
        links = subprocess.run(["ip", "-o", "link", "show", "dev", self.link], capture_output=True,
                               text=True, check=False, timeout=COMMAND_SECONDS)
        if links.returncode == 0 and links.stdout.strip():
            left.append(f"link {self.link}")
        left += [f"cgroup {cgroup}" for cgroup in self.cgroups if os.path.exists(cgroup)]
        propagate = os.path.join("/run/systemd/nspawn/propagate", self.name)
        if os.path.exists(propagate):
            left.append(propagate)
        return left


def open_mounts():
    with open("/proc/mounts", encoding="utf-8", errors="replace") as mounts:
        return mounts.read().splitlines()


def remove_cgroups(cgroups):
    """Removes the run's cgroups, deepest first (a cgroup goes only empty)."""
    for cgroup in cgroups:
        if not os.path.isdir(cgroup):
            continue
        deadline = time.monotonic() + STOP_SECONDS
        while os.path.isdir(cgroup):
            for folder, _, _ in sorted(os.walk(cgroup), key=lambda walked: -walked[0].count("/")):
                try:
                    os.rmdir(folder)
                except OSError:
                    pass
            if os.path.isdir(cgroup):
                if time.monotonic() > deadline:
                    break
                time.sleep(POLL_SECONDS)


def host_step_stamp(suite):
    return (f"suite={suite}\npackages={','.join(sorted(HOST_STEP_PACKAGES))}\n"
            f"recipe={HOST_STEP_RECIPE}\n")


def _chroot_apt(root, *arguments):
    """apt-get in `root` by chroot, on this machine's network, as root."""
    done = subprocess.run(["chroot", root, "env", "-i", *INSIDE_ENVIRONMENT, "apt-get", "-q", *arguments],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=DEBOOTSTRAP_SECONDS,
                          check=False)
    if done.returncode != 0:
        raise ContainerError(f"apt-get {' '.join(arguments)} in the root failed:\n"
                             + done.stdout.decode(errors="replace")[-3000:])


def host_step_packages(cache, suite, root, log):
    """The folder of HOST_STEP_PACKAGES for the suite (their .debs and apt's
    lists), fetched first by the apt of `root`, a run's fresh copy of the
    root, when missing or made for another list; a lock of its own keeps two
    runs from making it at once, and it is renamed into place whole."""
    cache = os.path.join(cache, suite)
    folder = os.path.join(cache, "host-step-packages")
    stamp = os.path.join(folder, "stamp")
    with open(os.path.join(cache, "host-step-packages.lock"), "w", encoding="ascii") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(stamp):
            with open(stamp, encoding="ascii") as made_with:
                if made_with.read() == host_step_stamp(suite):
                    return folder
        log(f"fetching {', '.join(HOST_STEP_PACKAGES)} for {suite} into {folder}")
        resolver = os.path.join(root, "etc/resolv.conf")
        kept = None
        if os.path.lexists(resolver):
            kept = resolver + ".mud-battle-kept"
            os.rename(resolver, kept)
        shutil.copy("/etc/resolv.conf", resolver)
        try:
            _chroot_apt(root, "update")
            _chroot_apt(root, "install", "-y", "--download-only", *HOST_STEP_PACKAGES)
        finally:
            os.unlink(resolver)
            if kept:
                os.rename(kept, resolver)
        fresh = f"{folder}.new-{os.getpid()}"
        shutil.rmtree(fresh, ignore_errors=True)
        shutil.copytree(os.path.join(root, "var/lib/apt/lists"), os.path.join(fresh, "lists"), symlinks=True)
        os.makedirs(os.path.join(fresh, "archives"))
        for package in glob.glob(os.path.join(root, "var/cache/apt/archives/*.deb")):
            shutil.move(package, os.path.join(fresh, "archives"))
        with open(os.path.join(fresh, "stamp"), "w", encoding="ascii") as made_with:
            made_with.write(host_step_stamp(suite))
        if os.path.isdir(folder):
            shutil.rmtree(folder)
        os.rename(fresh, folder)
        return folder


def add_host_step_packages(folder, root):
    """apt's lists and the .debs of `folder` into `root`, where apt installs
    them from without fetching anything."""
    lists = os.path.join(root, "var/lib/apt/lists")
    shutil.rmtree(lists, ignore_errors=True)
    shutil.copytree(os.path.join(folder, "lists"), lists, symlinks=True)
    archives = os.path.join(root, "var/cache/apt/archives")
    os.makedirs(archives, exist_ok=True)
    for package in glob.glob(os.path.join(folder, "archives", "*.deb")):
        shutil.copy(package, archives)


def fresh_root(root, log, suite=None):
    """A copy of the cached root of the suite (chosen_suite) at `root`, with
    HOST_STEP_PACKAGES ready for its apt; the cache (MUD_BATTLE_BOOTED_CACHE,
    by default DEFAULT_CACHE) is made or remade first if it is not current."""
    cache = os.environ.get("MUD_BATTLE_BOOTED_CACHE", DEFAULT_CACHE)
    cached, lock = cached_root(cache, chosen_suite(suite), log)
    try:
        copy_root(cached, root)
    finally:
        lock.close()
    add_host_step_packages(host_step_packages(cache, chosen_suite(suite), root, log), root)


def on_free_subnet(root, name, log_path, extra_addresses):
    """A Container of `root` on a /24 of the link-local range that no address
    or route of the host uses: the host at .1, the container at .100, and
    `extra_addresses` more of the host's from .2 on."""
    used = subprocess.run(["ip", "-4", "-o", "address"], stdout=subprocess.PIPE, text=True,
                          check=True, timeout=30).stdout
    used += subprocess.run(["ip", "-4", "route", "show", "table", "all"], stdout=subprocess.PIPE,
                           text=True, check=True, timeout=30).stdout
    prefix = next((f"169.254.{third}." for third in range(200, 250) if f"169.254.{third}." not in used),
                  None)
    if prefix is None:
        raise ContainerError("no free /24 in 169.254.200.0 to 169.254.249.0 for the veth link")
    return Container(root, name, log_path, host_address=f"{prefix}1", container_address=f"{prefix}100",
                     extra_addresses=[f"{prefix}{n}" for n in range(2, 2 + extra_addresses)])
