"""A stand-in for a socket unit with Accept=yes and MaxConnections=, for test
hosts that have no systemd: systemd-socket-activate starts a program for
each connection as the unit does, but has no cap on connections. This does
what the unit does with one: each connection is accepted, and past the cap
it is closed at once ("Too many incoming connections (N), dropping
connection."); a connection's place is free again only once its program
has ended and been reaped, as a unit's place is once its service has
stopped, a moment after the connection itself has closed. It logs as
systemd-socket-activate does (a line per connection, and per program that
ended), so the cluster's helpers read either.

  python3 -m harness.socket_unit --listen=ADDRESS:PORT --max-connections=N
      [-E NAME=VALUE]... PROGRAM [ARGUMENT]...
"""

import argparse
import os
import selectors
import signal
import socket
import subprocess
import sys

POLL_SECONDS = 0.05  # how soon an ended program is reaped, and its place freed


def listening_socket(address):
    host, _, port = address.rpartition(":")
    host = host.strip("[]")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, int(port)))
    listener.listen(128)
    return listener


def say(line):
    print(line, file=sys.stderr, flush=True)


def serve(listener, cap, command, environment):
    running = []
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    while True:
        for event, _ in selector.select(POLL_SECONDS):
            connection, peer = event.fileobj.accept()
            if len(running) >= cap:
                say(f"Too many incoming connections ({len(running)}), dropping connection.")
                connection.close()
                continue
            say(f"Connection from {peer[0]}:{peer[1]} to {connection.getsockname()[0]}")
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            program = subprocess.Popen(  # pylint: disable=consider-using-with
                command, stdin=connection, stdout=connection, env=environment)
            connection.close()
            running.append(program)
        for program in [p for p in running if p.poll() is not None]:
            say(f"Child {program.pid} died with code {program.returncode}")
            running.remove(program)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--listen", required=True)
    parser.add_argument("--max-connections", type=int, required=True)
    parser.add_argument("-E", dest="setenv", action="append", default=[])
    parser.add_argument("command", nargs=argparse.REMAINDER)
    arguments = parser.parse_args()
    environment = dict(os.environ)
    for assignment in arguments.setenv:
        name, _, value = assignment.partition("=")
        environment[name] = value
    # Ended like the activator: by a signal, leaving the programs to theirs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    serve(listening_socket(arguments.listen), arguments.max_connections, arguments.command, environment)


if __name__ == "__main__":
    main()
