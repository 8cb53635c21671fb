# The public front on the cluster's namespaces: each host serves the telnet
# service's own ExecStart= (from the built unit) behind socket activation,
# and websocketd as the web unit runs it; the balancer runs the project's
# file with the web bridges named too, and its TLS ports with a certificate of
# the run's own CA. Used by the TLS tests and the TLS benchmark. Needs root.
import os
import socket
import ssl

from harness import certificates
from harness.cluster import BALANCER_ADDRESS, HOST_ADDRESSES, PORT, Cluster, wait_for
from harness.telnet import OFFERS
from harness.units import service_command, web_game_command, websocketd_options

TLS_PORT = 4443
WEB_PORT = 443
REDIRECT_PORT = 80
BRIDGE_PORT = 8080  # each host's websocketd, as the web unit's default
BRIDGE_MAX_GAMES = 100  # as the web unit's default cap
WEB_URL = f"https://{certificates.FRONT_NAME}/"
WEB_ORIGIN = f"https://{certificates.FRONT_NAME}"
WSS_URL = f"wss://{certificates.FRONT_NAME}/"

# How the served game's lines leave on the telnet port, whichever way the
# player came in (4000 or 4443): what a pipe gets, each line ending in CR LF.
TELNET_LINE_END = b"\r\n"


def over_telnet(transcript):
    """The bytes a telnet player must receive for what the game writes on a
    pipe: the one place that knows the service's line ends."""
    return transcript.replace(b"\n", TELNET_LINE_END)


def telnet_session(transcript):
    """A whole session as a telnet player who answers no offer receives it:
    the offers of end of record and GMCP, then the lines over_telnet."""
    return OFFERS + over_telnet(transcript)


class Front(Cluster):
    """The cluster with every host serving telnet as the service does and the
    page as the web unit does, and the balancer in front of both."""

    def __init__(self, game, clock, config, telnet_unit, telnet_programs, web_unit, page_dir,
                 hosts=3, clients=400):
        super().__init__(game, clock, config, hosts, clients)
        self.telnet_command = service_command(telnet_unit, telnet_programs)
        self.web_options = websocketd_options(web_unit)
        # The web unit's games: its program, built among the telnet unit's.
        self.web_game = web_game_command(web_unit, telnet_programs)
        self.page_dir = page_dir
        self.game_idle_limit = None  # the games' --idle-limit=, if not the unit's
        self.bridge_max_games = BRIDGE_MAX_GAMES  # each bridge's --maxforks=
        for index in range(hosts):
            self.balancer_environment[f"MUD_BATTLE_WEB{index + 1}"] = \
                f"{HOST_ADDRESSES[index]}:{BRIDGE_PORT}"

    def start_host(self, index):
        """The telnet service's command line for each connection, and the web
        bridge with the web unit's own options (the clock preloaded into both,
        passed on to the games by --passenv)."""
        preload = ["-E", f"LD_PRELOAD={self.clock}"] if self.clock else []
        address = HOST_ADDRESSES[index]
        command = self.telnet_command
        if self.game_idle_limit is not None:
            command = [word for word in command if not word.startswith("--idle-limit=")]
            command.append(f"--idle-limit={self.game_idle_limit}")
        self._spawn(f"host{index + 1}", self.hosts[index], [
            "systemd-socket-activate", f"--listen={address}:{PORT}", "--accept", "--inetd",
            *preload, *command])
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if self.clock:
            environment["LD_PRELOAD"] = self.clock
        self._spawn(f"web{index + 1}", self.hosts[index], [
            "websocketd", f"--address={address}", f"--port={BRIDGE_PORT}",
            f"--maxforks={self.bridge_max_games}", f"--staticdir={self.page_dir}",
            "--passenv=LD_PRELOAD", *self.web_options, *self.web_game], env=environment)

    def kill_host(self, index):
        self._stop(f"web{index + 1}")
        super().kill_host(index)

    def set_game_idle_limit(self, seconds):
        """Every host's telnet games with --idle-limit=`seconds` from now on:
        each host restarted, and back in the balancer."""
        self.game_idle_limit = seconds
        for index in range(self.host_count):
            self.kill_host(index)
            self.start_host(index)
        for index in range(self.host_count):
            self.wait_up(self.servers, f"host{index + 1}")

    def web_servers(self):
        """The web bridges' rows by server name (web1 ...)."""
        return self.backend_servers("mud_battle_web_hosts")

    def web_counts(self, field):
        return self.counts(self.web_servers(), field)

    def set_web_server_state(self, name, state):
        """The operator's command: ready, drain or maint for one web bridge."""
        answer = self.command(f"set server mud_battle_web_hosts/{name} state {state}")
        if answer.strip():
            raise AssertionError(f"set server {name} state {state}: {answer.strip()}")

    def _balancer_ready(self, hosts):
        return super()._balancer_ready(hosts) and self._all_up(self.web_servers, hosts)

    def client_tls(self):
        """A client's TLS context that trusts this run's CA alone."""
        return ssl.create_default_context(cafile=self.authority.ca)

    def wait_up(self, rows, name, bound=60):
        wait_for(lambda: rows()[name]["status"] == "UP", bound, f"{name} up again")


def connect_refused_or_closed(source, port, tls=None, bound=30):
    """Connects from `source` and reads: True when the balancer closes the
    connection without a byte of the game (TLS: before or at the handshake)."""
    raw = socket.socket(socket.AF_INET6 if ":" in source else socket.AF_INET)
    raw.settimeout(bound)
    target = "2001:db8::2" if ":" in source else BALANCER_ADDRESS
    try:
        raw.bind((source, 0))
        raw.connect((target, port))
        stream = tls.wrap_socket(raw, server_hostname=certificates.FRONT_NAME) if tls else raw
        return stream.recv(1) == b""
    except (ssl.SSLError, ConnectionResetError, BrokenPipeError, ssl.SSLEOFError):
        return True
    finally:
        raw.close()
