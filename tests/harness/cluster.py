"""Game hosts behind HAProxy on this one machine, each in a network namespace
of its own: up to three hosts serving the built game through systemd's
socket activation, the balancer with the project's configuration, a client
namespace with many addresses, all on one bridge. Used by the cluster tests
and the cluster benchmark. Needs root.

Every name carries the PID of the run, every process started is ended and
every namespace deleted on close, and leftovers of an earlier run that died
are removed by their prefix before a new one starts."""

import asyncio
import contextlib
import csv
import ctypes
import io
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from harness import certificates, texts
from harness.pipe import scripted_game
from harness.served import activator_command

PREFIX = "mud-cluster-"
PORT = 4000  # the game's port: free in namespaces this run made itself
# IPv4 from the range set aside for benchmarking networks, IPv6 from the
# documentation prefix; both exist only on this run's bridge.
SUBNET = "198.18.0.0/16"
SUBNET6 = "2001:db8::/48"
BALANCER_ADDRESS = "198.18.0.2"
BALANCER_ADDRESS6 = "2001:db8::2"
# Players on IPv6: the first three share one /64 (one subscriber's), the last
# has another.
CLIENT_ADDRESSES6 = ["2001:db8:0:1::a", "2001:db8:0:1::b", "2001:db8:0:1::c", "2001:db8:0:2::1"]
HOST_ADDRESSES = ["198.18.0.11", "198.18.0.12", "198.18.0.13"]
FAREWELL = texts.written(texts.FAREWELL_LINE).encode()
MENU_END = texts.MAIN_MENU_END.encode()
# The same lines as the served game sends them on the telnet port, in CR LF.
FAREWELL_CRLF = FAREWELL.replace(b"\n", b"\r\n")
MENU_END_CRLF = MENU_END.replace(b"\n", b"\r\n")
CLONE_NEWNET = 0x40000000
# Debian's nft is in /usr/sbin, which a test's PATH may lack.
NFT = shutil.which("nft") or "/usr/sbin/nft"


def client_address(index):
    """The index-th client address, one per player so each has its own limit."""
    return f"198.18.{1 + index // 250}.{1 + index % 250}"


def run(*command, check=True, **kwargs):
    return subprocess.run(command, check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, **kwargs)


def wait_for(predicate, bound, what, step=0.05):
    """Polls until predicate() is true; fails after bound seconds."""
    deadline = time.monotonic() + bound
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {bound} s: {what}")
        time.sleep(step)


async def wait_async(predicate, bound, what, step=0.05):
    """wait_for inside an event loop: polls without holding up the loop's
    other tasks (the players that make predicate() come true)."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + bound
    while not predicate():
        if loop.time() > deadline:
            raise AssertionError(f"not within {bound} s: {what}")
        await asyncio.sleep(step)


def kill_namespace_processes(namespace):
    # Everything still running inside one of this test's namespaces was
    # started by this test (or by the run that made it).
    for _ in range(50):
        pids = run("ip", "netns", "pids", namespace, check=False).stdout.split()
        if not pids:
            return
        for pid in pids:
            with contextlib.suppress(ProcessLookupError, ValueError):
                os.kill(int(pid), signal.SIGKILL)
        time.sleep(0.1)


def remove_stale_namespaces():
    """Deletes what earlier runs left when they were killed: their namespaces,
    with whatever still runs in them, and their work folders."""
    listed = run("ip", "netns", "list", check=False).stdout.splitlines()
    for line in listed:
        name = line.split()[0] if line.split() else ""
        match = re.fullmatch(re.escape(PREFIX) + r"(\d+)-\w+", name)
        if match and not os.path.exists(f"/proc/{match.group(1)}"):
            kill_namespace_processes(name)
            run("ip", "netns", "del", name, check=False)
    # And their work folders (logs, the balancer's command socket).
    temporary = tempfile.gettempdir()
    for name in os.listdir(temporary):
        match = re.match(re.escape(PREFIX) + r"(\d+)-", name)
        if match and not os.path.exists(f"/proc/{match.group(1)}"):
            shutil.rmtree(os.path.join(temporary, name), ignore_errors=True)


def set_network_namespace(fd):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


class Cluster:
    """The namespaces, links and processes of one run; close() undoes them all."""

    def __init__(self, game, clock, config, hosts=3, clients=400, max_connections=None):
        """clock: the frozen clock to preload into every game, or None;
        max_connections: each host's cap on its games at once, as its socket
        unit's MaxConnections= (harness.socket_unit), or None for none."""
        self.game = game
        self.max_connections = max_connections
        self.clock = clock
        self.config = config
        self.host_count = hosts
        self.client_count = clients
        self.tag = f"{PREFIX}{os.getpid()}"
        self.switch = f"{self.tag}-sw"
        self.balancer = f"{self.tag}-lb"
        self.hosts = [f"{self.tag}-h{i + 1}" for i in range(hosts)]
        self.client = f"{self.tag}-cl"
        self.namespaces = []
        self.processes = {}
        self.haproxy = None
        self.work = tempfile.mkdtemp(prefix=self.tag + "-")
        self.master_socket = os.path.join(self.work, "master.sock")
        self.server_state = os.path.join(self.work, "server-state")
        # The unit's drop-in's load script, if the balancer is to be run as it
        # runs it, and the settings file it writes.
        self.load_script = None
        self.settings = os.path.join(self.work, "settings.cfg")
        self.home_namespace = os.open("/proc/self/ns/net", os.O_RDONLY)
        self.in_client_namespace = False
        # More of the balancer's environment (the web bridges), set before open().
        # The players of these tests arrive all at once, on hosts where a game
        # costs no systemd sandbox: the bound on new games a second is for
        # real hosts, so here it is out of the way (the rate case sets its own).
        # Checks every 2 s rather than 10, so that a host is taken out and
        # back in within seconds (the checks case keeps the file's own pace).
        self.balancer_environment = {"MUD_BATTLE_HOST_RATE": "1000", "MUD_BATTLE_CHECK_INTERVAL": "2"}
        self.authority = self.front_pem = None
        self.balancer_env = {}  # the balancer's whole environment, once started

    # ---- set-up -----------------------------------------------------------

    def open(self):
        remove_stale_namespaces()
        for namespace in [self.switch, self.balancer, *self.hosts, self.client]:
            run("ip", "netns", "add", namespace)
            self.namespaces.append(namespace)
            run("ip", "-n", namespace, "link", "set", "lo", "up")
        run("ip", "-n", self.switch, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.switch, "link", "set", "br0", "up")
        self._attach(self.balancer, "lb", [BALANCER_ADDRESS], [BALANCER_ADDRESS6])
        for index, namespace in enumerate(self.hosts):
            self._attach(namespace, f"h{index + 1}", [HOST_ADDRESSES[index]])
        self._attach(self.client, "cl",
                     [client_address(i) for i in range(self.client_count)], CLIENT_ADDRESSES6)
        for index in range(self.host_count):
            self.start_host(index)
        # The TLS ports' certificate, from a CA of this run's own.
        self.authority = certificates.Authority(self.work)
        self.front_pem = self.authority.front_pem([BALANCER_ADDRESS, BALANCER_ADDRESS6],
                                                  os.path.join(self.work, "front.pem"))
        self.start_balancer(self.host_count)
        return self

    def _attach(self, namespace, port_name, addresses, addresses6=()):
        """A veth from the namespace's eth0 to a port of the bridge."""
        run("ip", "link", "add", "eth0", "netns", namespace, "type", "veth",
            "peer", "name", port_name, "netns", self.switch)
        run("ip", "-n", self.switch, "link", "set", port_name, "master", "br0", "up")
        prefix, prefix6 = SUBNET.split("/")[1], SUBNET6.split("/")[1]
        batch = "".join(f"address add {a}/{prefix} dev eth0\n" for a in addresses)
        # Usable at once: no duplicate detection on a bridge only this run uses.
        batch += "".join(f"address add {a}/{prefix6} dev eth0 nodad\n" for a in addresses6)
        subprocess.run(["ip", "-n", namespace, "-batch", "-"], input=batch,
                       text=True, check=True)
        run("ip", "-n", namespace, "link", "set", "eth0", "up")

    def _spawn(self, key, namespace, command, env=None):
        log = open(os.path.join(self.work, f"{key}.log"), "wb")
        process = subprocess.Popen(
            ["ip", "netns", "exec", namespace, *command], stdin=subprocess.DEVNULL,
            stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        log.close()
        self.processes[key] = process
        return process

    def start_host(self, index):
        """One game host: the socket activation, one game per connection, and
        past max_connections games none, as the socket unit would."""
        preload = {"LD_PRELOAD": self.clock} if self.clock else {}
        command = activator_command(HOST_ADDRESSES[index], PORT, [self.game], preload,
                                    activator="systemd-socket-activate")
        if self.max_connections is not None:
            command = [sys.executable, "-m", "harness.socket_unit",
                       f"--max-connections={self.max_connections}",
                       *[word for word in command[1:] if word not in ("--accept", "--inetd")]]
        self._spawn(f"host{index + 1}", self.hosts[index], command)

    def host_dropped(self, index):
        """How many connections host `index` closed for being full."""
        return len(re.findall(r"^Too many incoming connections", self.host_log(index), re.M))

    def serve_on_host(self, index, key, port):
        """Another socket activation of the game on host `index`, on `port`
        (a stand-in for another of the host's services, or its web bridge)."""
        preload = {"LD_PRELOAD": self.clock} if self.clock else {}
        self._spawn(key, self.hosts[index], activator_command(
            HOST_ADDRESSES[index], port, [self.game], preload, activator="systemd-socket-activate"))

    def host_nft(self, index, *arguments, stdin=None):
        """nft in host `index`'s namespace; its output."""
        return self._nft(self.hosts[index], arguments, stdin)

    def balancer_nft(self, *arguments, stdin=None):
        """nft in the balancer's namespace (the front's own tables); its output."""
        return self._nft(self.balancer, arguments, stdin)

    @staticmethod
    def _nft(namespace, arguments, stdin):
        return subprocess.run(["ip", "netns", "exec", namespace, NFT, *arguments],
                              input=stdin, check=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True).stdout

    def host_log(self, index):
        """All that host `index`'s activation has logged."""
        with open(os.path.join(self.work, f"host{index + 1}.log"), errors="replace") as log:
            return log.read()

    def host_connections(self, index):
        """How many connections host `index` has taken (a game started for each)."""
        return len(re.findall(r"^Connection from ", self.host_log(index), re.M))

    def host_exits(self, index):
        """The exit status of every game on host `index` that has ended (a
        signal's number for one that was killed), in the order they ended."""
        return [int(code) for code in
                re.findall(r"^Child \d+ died with code (-?\d+)$", self.host_log(index), re.M)]

    def kill_host(self, index):
        """The host's activation and every game on it, gone at once."""
        self._stop(f"host{index + 1}")
        kill_namespace_processes(self.hosts[index])

    def set_host_link(self, index, up):
        """Pulls (or plugs back) the host's cable, at the bridge."""
        run("ip", "-n", self.switch, "link", "set", f"h{index + 1}", "up" if up else "down")

    def start_balancer(self, hosts):
        """HAProxy with the project's file as it stands, pointed at the first hosts."""
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")}
        for index in range(hosts):
            env[f"MUD_BATTLE_HOST{index + 1}"] = f"{HOST_ADDRESSES[index]}:{PORT}"
        env["MUD_BATTLE_TLS_CERT"] = self.front_pem
        # Its log lines on its standard output, in the system log's form,
        # into the balancer's log here (no syslog daemon in the namespaces).
        env["MUD_BATTLE_LOG"] = "stdout"
        # The hosts' states kept across a reload in this run's own folder,
        # never in the machine's /var/lib/haproxy.
        env["MUD_BATTLE_SERVER_STATE"] = self.server_state
        env.update(self.balancer_environment)
        self.balancer_env = env
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.master_socket)
        files = ["-f", self.config]
        if self.load_script:
            # As the unit's drop-in starts it: the settings written first,
            # and read before the file.
            done = self.run_load_script("start", env)
            if done.returncode != 0:
                raise AssertionError(f"the load script refused to start: {done.stdout}")
            files = ["-f", self.settings, *files]
        # Master and worker (-W) in the foreground (-db), with the master's
        # command socket (-S) in this run's own folder.
        self.haproxy = self._spawn("haproxy", self.balancer, [
            "haproxy", "-W", "-db", "-S", self.master_socket, *files], env=env)
        wait_for(lambda: self._balancer_ready(hosts), 60, "the balancer sees every host up")

    def run_load_script(self, mode, env):
        """The drop-in's load script in the balancer's namespace, with `env`
        as systemd would give it: the settings, the unit's own variables."""
        unit = {"CONFIG": self.config, "EXTRAOPTS": f"-S {self.master_socket}"}
        if self.haproxy is not None:
            unit["MAINPID"] = str(self.haproxy.pid)
        return subprocess.run(["ip", "netns", "exec", self.balancer, self.load_script, mode, self.settings],
                              env={**env, **unit}, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=60, check=False)

    def workers(self):
        """The master's workers: (the current one's PID, the old ones' PIDs)."""
        listing = self.master_command("show proc")
        current, old, part = None, [], None
        for line in listing.splitlines():
            if line.startswith("#"):
                part = "old" if "old workers" in line else "current" if "workers" in line else None
                continue
            words = line.split()
            if len(words) > 1 and words[1] == "worker":
                if part == "current":
                    current = int(words[0])
                elif part == "old":
                    old.append(int(words[0]))
        return current, old

    def reload_balancer(self, changes=None):
        """A reload as the drop-in's ExecReload does it: the load script with
        the settings as they stand now (`changes` applied to those of the
        start, None to take one out), then the master's USR2; the new
        worker serving. The load script's output and status."""
        env = dict(self.balancer_env)
        for name, value in (changes or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        done = self.run_load_script("reload", env) if self.load_script else None
        if done is not None and done.returncode != 0:
            return done
        before, _ = self.workers()

        def new_worker():
            try:  # the master's socket goes while it starts itself anew
                return self.workers()[0] not in (None, before)
            except OSError:
                return False
        os.kill(self.haproxy.pid, signal.SIGUSR2)
        wait_for(new_worker, 60, "a new worker after the reload")
        return done

    def stop_balancer(self):
        self._stop("haproxy", signal.SIGTERM)
        kill_namespace_processes(self.balancer)
        self.haproxy = None

    def _balancer_ready(self, hosts):
        if self.haproxy.poll() is not None:
            raise AssertionError("haproxy exited:\n" + self.log("haproxy"))
        if not os.path.exists(self.master_socket):
            return False
        return self._all_up(self.servers, hosts)

    @staticmethod
    def _all_up(rows, hosts):
        """Whether `rows()` lists `hosts` servers, each up with its check
        passed; False while the balancer does not answer yet."""
        try:
            servers = rows()
        except OSError:
            return False
        return len(servers) == hosts and all(
            row["status"] == "UP" and row["check_status"] == "L7OK" for row in servers.values())

    # ---- the balancer's view ------------------------------------------------

    def master_command(self, line):
        """One command to HAProxy's master itself (show proc, reload ...)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
            control.settimeout(10)
            control.connect(self.master_socket)
            control.sendall(f"{line}\n".encode())
            control.shutdown(socket.SHUT_WR)
            chunks = []
            while chunk := control.recv(65536):
                chunks.append(chunk)
        return b"".join(chunks).decode()

    def command(self, line):
        """One command to the worker through the master's socket."""
        return self.master_command(f"@1 {line}")

    def stats(self, worker=None):
        """`show stat` of the current worker, or of the one whose PID is `worker`."""
        line = "show stat" if worker is None else f"@!{worker} show stat"
        text = (self.command(line) if worker is None else self.master_command(line)).lstrip("# ")
        return list(csv.DictReader(io.StringIO(text)))

    def sessions_everywhere(self, name, backend="mud_battle_hosts"):
        """A server's sessions in every worker, the current one and those a
        reload left serving their games: what a drain waits for."""
        current, old = self.workers()
        total = 0
        for worker in [current, *old]:
            total += sum(int(row["scur"] or 0) for row in self.stats(worker)
                         if row["pxname"] == backend and row["svname"] == name)
        return total

    def backend_servers(self, backend):
        """The rows of one backend's servers by server name."""
        return {row["svname"]: row for row in self.stats()
                if row["pxname"] == backend and row["svname"] != "BACKEND"}

    @staticmethod
    def counts(rows, field):
        """One numeric field of each row of `rows` (empty counts as 0)."""
        return {name: int(row[field] or 0) for name, row in rows.items()}

    def servers(self):
        """The game hosts' rows by server name (host1 ...)."""
        return self.backend_servers("mud_battle_hosts")

    def frontend(self, name="mud_battle"):
        return next(row for row in self.stats()
                    if row["pxname"] == name and row["svname"] == "FRONTEND")

    def backend(self, name="mud_battle_hosts"):
        """The backend's own row: its queue, its totals."""
        return next(row for row in self.stats()
                    if row["pxname"] == name and row["svname"] == "BACKEND")

    def set_server_state(self, name, state):
        """The operator's command: ready, drain or maint for one game host."""
        answer = self.command(f"set server mud_battle_hosts/{name} state {state}")
        if answer.strip():
            raise AssertionError(f"set server {name} state {state}: {answer.strip()}")

    def server_counts(self, field):
        return self.counts(self.servers(), field)

    def front_log(self):
        """The balancer's log lines as a syslog daemon writes them ("Dec 25
        06:40:00 front haproxy[PID]: ..."): what it sent, less the priority
        that the daemon reads off."""
        with open(os.path.join(self.work, "haproxy.log"), errors="replace") as log:
            return [re.sub(r"^<\d+>(\w{3} [ \d]\d \d\d:\d\d:\d\d) ", r"\1 front ", line)
                    for line in log.read().splitlines() if re.match(r"<\d+>", line)]

    def log(self, key):
        with open(os.path.join(self.work, f"{key}.log"), errors="replace") as log:
            return log.read()[-4000:]

    # ---- clients ----------------------------------------------------------

    def enter_client_namespace(self):
        """From here on this process's sockets are the client host's."""
        fd = os.open(f"/run/netns/{self.client}", os.O_RDONLY)
        try:
            set_network_namespace(fd)
        finally:
            os.close(fd)
        self.in_client_namespace = True

    # ---- tear-down ------------------------------------------------------

    def _stop(self, key, first_signal=signal.SIGKILL):
        """Ends a process this run started and everything in its group: HAProxy's
        master is asked first (SIGTERM), so that it reaps its worker."""
        process = self.processes.pop(key, None)
        if process is None:
            return
        if first_signal != signal.SIGKILL:
            with contextlib.suppress(ProcessLookupError):
                os.kill(process.pid, first_signal)
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.wait(10)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            process.wait(10)

    def close(self):
        if self.in_client_namespace:
            set_network_namespace(self.home_namespace)
            self.in_client_namespace = False
        self.stop_balancer()
        for key in list(self.processes):
            self._stop(key)
        for namespace in reversed(self.namespaces):
            kill_namespace_processes(namespace)
            run("ip", "netns", "del", namespace, check=False)
        self.namespaces.clear()
        os.close(self.home_namespace)
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        try:
            return self.open()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc):
        self.close()


# ---- sessions ---------------------------------------------------------------

class Session:
    """What one player got: every byte, and how the connection ended."""

    def __init__(self):
        self.received = b""
        self.error = None  # None: the game closed the connection after its last line
        self.menu_seconds = None  # from connecting to the whole main menu

    @property
    def closed_early(self):
        """The game's farewell never came: after it come only the served
        game's own lines (why a limit ended the game)."""
        return FAREWELL not in self.received and FAREWELL_CRLF not in self.received


async def play(source, target, script, bound=60.0, hold=None, at_menu=None, port=PORT,
               tls=None):
    """One player from address `source`: connects (over TLS with the
    ssl.SSLContext `tls`, if given), reads the main menu (and adds itself to
    the list `at_menu`, if given), waits for `hold` (an asyncio.Event) if
    given, then sends the whole script and reads until the connection closes."""
    session = Session()
    writer = None
    try:
        started = time.monotonic()
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(target, port, local_addr=(source, 0), ssl=tls,
                                    server_hostname=certificates.FRONT_NAME if tls else None),
            bound)
        while MENU_END not in session.received and MENU_END_CRLF not in session.received:
            chunk = await asyncio.wait_for(reader.read(65536), bound)
            if not chunk:
                return session
            session.received += chunk
        session.menu_seconds = time.monotonic() - started
        if at_menu is not None:
            at_menu.append(session)
        if hold is not None:
            await asyncio.wait_for(hold.wait(), bound)
        writer.write(script)
        await asyncio.wait_for(writer.drain(), bound)
        while chunk := await asyncio.wait_for(reader.read(65536), bound):
            session.received += chunk
    except (OSError, asyncio.TimeoutError) as error:
        session.error = error
    finally:
        if writer is not None:
            writer.close()
            with contextlib.suppress(OSError):
                await writer.wait_closed()
    return session


def scripts_and_transcripts(game, clock, generator, count, turns, first_seed=1):
    """`count` different scripted sessions and what the game writes for each on
    a pipe with the clock stopped: the exact bytes a player must receive."""
    env = dict(os.environ, LD_PRELOAD=clock)
    pairs = [scripted_game(generator, turns, seed)
             for seed in range(first_seed, first_seed + count)]
    transcripts = [None] * count
    running = []
    for index, script in enumerate(pairs):
        process = subprocess.Popen([game], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   env=env)
        running.append((index, process, script))
        if len(running) == 16 or index == count - 1:
            for slot, proc, text in running:
                transcripts[slot] = proc.communicate(text, timeout=60)[0]
            running = []
    for transcript in transcripts:
        assert transcript.endswith(FAREWELL), "the game on a pipe ends with its farewell"
    # Each player's lines are its own, so one player given another's would show.
    assert len(set(transcripts)) == count, "every scripted session writes other lines"
    return list(zip(pairs, transcripts))
