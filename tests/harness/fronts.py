"""Two fronts with one address, on the cluster's namespaces: each front a
namespace of its own running HAProxy with the project's file (the two
sharing their stick tables as peers) and keepalived with
deploy/keepalived/keepalived.conf, its settings written by mud-battle-vrrp
as the unit's drop-in writes them; the virtual address is the one the
single front has in harness.cluster, so every player helper reaches it
unchanged. The hosts serve as in harness.front. Used by the pair's tests
and benchmark. Needs root.

keepalived runs as the unit runs it, in the foreground, in a mount
namespace of its own (that of `ip netns exec`) with an empty /run, where
the settings, its pid files and nothing else of the machine's are."""

import contextlib
import os
import re
import shutil
import signal

from harness import certificates
from harness.cluster import (BALANCER_ADDRESS, BALANCER_ADDRESS6, CLIENT_ADDRESSES6, HOST_ADDRESSES, NFT, PORT,
                             client_address, remove_stale_namespaces, run, wait_for)
from harness.front import Front

# The one address players use, IPv4 and IPv6: where the single front is.
VIRTUAL_ADDRESS = BALANCER_ADDRESS
VIRTUAL_ADDRESS6 = BALANCER_ADDRESS6
PREFIX, PREFIX6 = 16, 48  # the bridge's networks (harness.cluster's SUBNET, SUBNET6)
# Each front's own addresses, where its peers listen and its checks come from.
FRONT_ADDRESSES = ["198.18.0.3", "198.18.0.4"]
FRONT_ADDRESSES6 = ["2001:db8::3", "2001:db8::4"]
PEER_PORT = 4410


def front_name(index):
    return f"front{index + 1}"


class Fronts(Front):
    """The front's hosts behind a pair of fronts; `self.balancer` and
    `self.master_socket` are front 1's, and on(i) turns every view of the
    balancer (stats, servers, command ...) to front i."""

    def __init__(self, game, clock, config, keepalived_config, vrrp_script, telnet_unit,
                 telnet_programs, web_unit, page_dir, hosts=3, clients=400, firewall=None):
        """firewall: deploy/nftables/mud-battle-front.nft, to load on each
        front with its addresses, or None."""
        super().__init__(game, clock, config, telnet_unit, telnet_programs, web_unit, page_dir,
                         hosts, clients)
        self.firewall = firewall
        self.keepalived_config = keepalived_config
        self.vrrp_script = vrrp_script
        self.fronts = [f"{self.tag}-f1", f"{self.tag}-f2"]
        self.front_sockets = [os.path.join(self.work, f"master{i + 1}.sock") for i in range(2)]
        self.balancer, self.master_socket = self.fronts[0], self.front_sockets[0]
        self.front_envs = [None, None]  # each front's HAProxy variables, once started

    # ---- set-up -----------------------------------------------------------

    def open(self):
        # As Cluster.open, with two fronts where it has one balancer.
        remove_stale_namespaces()
        for namespace in [self.switch, *self.fronts, *self.hosts, self.client]:
            run("ip", "netns", "add", namespace)
            self.namespaces.append(namespace)
            run("ip", "-n", namespace, "link", "set", "lo", "up")
        run("ip", "-n", self.switch, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.switch, "link", "set", "br0", "up")
        for index, namespace in enumerate(self.fronts):
            self._attach(namespace, f"f{index + 1}", [FRONT_ADDRESSES[index]], [FRONT_ADDRESSES6[index]])
        for index, namespace in enumerate(self.hosts):
            self._attach(namespace, f"h{index + 1}", [HOST_ADDRESSES[index]])
        self._attach(self.client, "cl", [client_address(i) for i in range(self.client_count)],
                     CLIENT_ADDRESSES6)
        for index in range(self.host_count):
            self.start_host(index)
        self.authority = certificates.Authority(self.work)
        # One certificate for both fronts, as the hook hands it over: the
        # virtual address's, and each front's own for players who ask one.
        self.front_pem = self.authority.front_pem(
            [VIRTUAL_ADDRESS, VIRTUAL_ADDRESS6, *FRONT_ADDRESSES, *FRONT_ADDRESSES6],
            os.path.join(self.work, "front.pem"))
        # Each front has its own copy, as two machines have.
        self.front_pems = []
        for index in range(2):
            folder = os.path.join(self.work, f"certs{index + 1}")
            os.mkdir(folder, 0o700)
            self.front_pems.append(os.path.join(folder, "front.pem"))
            shutil.copy(self.front_pem, self.front_pems[index])
        if self.firewall:
            for index in range(2):
                self.load_firewall(index)
        for index in range(2):
            self.start_front(index, wait=False)
        for index in range(2):
            self.wait_front(index)
        for index in range(2):
            self.start_keepalived(index)
        wait_for(lambda: self.holder() is not None, 60, "one front holds the address")
        return self

    def load_firewall(self, index):
        """The front's firewall file in front `index`'s namespace, its
        addresses set as an operator sets them on that front."""
        with open(self.firewall, encoding="utf-8") as text:
            rules = text.read()
        for name, value in (("virtual4", VIRTUAL_ADDRESS), ("virtual6", VIRTUAL_ADDRESS6),
                            ("other4", FRONT_ADDRESSES[1 - index]), ("other6", FRONT_ADDRESSES6[1 - index])):
            rules, count = re.subn(rf"^define mud_battle_{name} = .*$", f"define mud_battle_{name} = {{ {value} }}",
                                   rules, flags=re.M)
            if count != 1:
                raise AssertionError(f"{self.firewall}: no one define of mud_battle_{name}")
        path = os.path.join(self.work, f"front{index + 1}.nft")
        with open(path, "w", encoding="utf-8") as text:
            text.write(rules)
        run("ip", "netns", "exec", self.fronts[index], NFT, "-f", path)

    def front_environment(self, index):
        """Front `index`'s HAProxy variables: the hosts, its certificate, the
        log on its standard output, this front's peer and the other's."""
        env = dict(self.balancer_env_base(), MUD_BATTLE_TLS_CERT=self.front_pems[index],
                   MUD_BATTLE_PEER_NAME=front_name(index),
                   MUD_BATTLE_PEER_ADDRESS=f"{FRONT_ADDRESSES[index]}:{PEER_PORT}",
                   MUD_BATTLE_PEER_REMOTE_NAME=front_name(1 - index),
                   MUD_BATTLE_PEER_REMOTE_ADDRESS=f"{FRONT_ADDRESSES[1 - index]}:{PEER_PORT}")
        return env

    def balancer_env_base(self):
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
               "MUD_BATTLE_TLS_CERT": self.front_pem, "MUD_BATTLE_LOG": "stdout"}
        for index in range(self.host_count):
            env[f"MUD_BATTLE_HOST{index + 1}"] = f"{HOST_ADDRESSES[index]}:{PORT}"
        env.update(self.balancer_environment)
        return env

    def start_front(self, index, wait=True):
        """Front `index`'s HAProxy, master and worker in the foreground with
        the master's socket in the run's folder; returns once it sees every
        host up (or at once, without `wait`: then wait_front)."""
        env = self.front_environment(index)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.front_sockets[index])
        self._spawn(f"haproxy{index + 1}", self.fronts[index], [
            "haproxy", "-W", "-db", "-S", self.front_sockets[index], "-f", self.config], env=env)
        self.front_envs[index] = env
        if wait:
            self.wait_front(index)

    def wait_front(self, index):
        with self.on(index):
            wait_for(lambda: self._balancer_ready(self.host_count), 60,
                     f"{front_name(index)} sees every host up")

    def kill_front_haproxy(self, index):
        """Front `index`'s HAProxy, master and workers, gone at once (a
        crash, or a restart that fails); keepalived goes on."""
        self._stop(f"haproxy{index + 1}")

    @staticmethod
    def vrrp_environment():
        """The settings of /etc/default/keepalived, the same on both fronts:
        the least, and the IPv6 address (the rest as shipped)."""
        return {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
                "MUD_BATTLE_VRRP_INTERFACE": "eth0",
                "MUD_BATTLE_VRRP_ADDRESS": f"{VIRTUAL_ADDRESS}/{PREFIX}",
                "MUD_BATTLE_VRRP_ADDRESS6": f"{VIRTUAL_ADDRESS6}/{PREFIX6}"}

    def start_keepalived(self, index):
        """keepalived on front `index` as the unit runs it: the settings
        written first, then keepalived in the foreground, its log on its
        standard output (and not the machine's journal)."""
        self._spawn(f"keepalived{index + 1}", self.fronts[index], [
            "sh", "-c", 'mount -t tmpfs -o mode=0755 mud-battle-run /run && mkdir -m 0755 /run/mud-battle-vrrp'
            ' && "$0" settings && exec keepalived --dont-fork --log-console --no-syslog --vrrp -f "$1"',
            self.vrrp_script, self.keepalived_config], env=self.vrrp_environment())

    def stop_keepalived(self, index):
        """keepalived stopped as systemctl stops it (SIGTERM): it gives the
        address up and tells the other front."""
        self._stop(f"keepalived{index + 1}", signal.SIGTERM)

    def set_front_link(self, index, up):
        """Pulls (or plugs back) front `index`'s cable, at the bridge."""
        run("ip", "-n", self.switch, "link", "set", f"f{index + 1}", "up" if up else "down")

    # ---- the pair's view ------------------------------------------------------

    @contextlib.contextmanager
    def on(self, index):
        """Within it, the balancer's views are front `index`'s."""
        saved = self.balancer, self.master_socket, self.haproxy
        self.balancer, self.master_socket = self.fronts[index], self.front_sockets[index]
        self.haproxy = self.processes.get(f"haproxy{index + 1}")
        try:
            yield self
        finally:
            self.balancer, self.master_socket, self.haproxy = saved

    def holds(self, index):
        """Whether front `index` has the virtual addresses: True for both,
        False for neither, None for one of them alone, which keepalived
        passes through as it adds or drops them one after the other."""
        held = [bool(run("ip", "-n", self.fronts[index], "-o", "address", "show", "to", address).stdout)
                for address in (VIRTUAL_ADDRESS, VIRTUAL_ADDRESS6)]
        return held[0] if held[0] == held[1] else None

    def holder(self):
        """The index of the front that holds both addresses, or None while
        none does or one is still taking them up or giving them away; fails
        if both hold them."""
        holding = [self.holds(index) for index in range(2)]
        if None in holding:
            return None
        if all(holding):
            raise AssertionError("both fronts hold the virtual address")
        return holding.index(True) if any(holding) else None

    def keepalived_log(self, index):
        with open(os.path.join(self.work, f"keepalived{index + 1}.log"), errors="replace") as log:
            return log.read()

    def states(self, index):
        """The VRRP states front `index` has entered, in order."""
        return [state.upper() for state in
                re.findall(r"\(mud_battle\) entering (\w+) state", self.keepalived_log(index), re.I)]

    def front_sessions(self, index, frontend):
        """The sessions front `index`'s `frontend` has taken so far."""
        with self.on(index):
            return int(self.frontend(frontend)["stot"] or 0)

    # ---- tear-down ------------------------------------------------------

    def close(self):
        for index in range(2):
            self._stop(f"keepalived{index + 1}", signal.SIGTERM)
            self._stop(f"haproxy{index + 1}", signal.SIGTERM)
        super().close()
