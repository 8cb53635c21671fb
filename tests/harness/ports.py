"""Loopback and a free port on it, picked at run time."""

import socket

LOOPBACK = "127.0.0.1"


def free_port():
    """A port nothing listens on now. The server started on it next may still
    lose it to another program; the harness then notices and tries another."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]
