#!/usr/bin/env python3
"""A burst against the Cygwin/MSYS socket emulation of kphost.exe with
Keyferry.dll under Wine, printed as a markdown table (no assertions on
time): 32 clients each making 500 connections one after the other
(handshake, identity list, close; 100 each with --quick), straight to the
emulation and through keyferry-bridge when it is built. The goal: no
connection slower than 1 s.

    cygwin_burst_bench.py BIN_DIR WORK_DIR [--quick] [--bridge PATH]

Needs DISPLAY and WINEPREFIX set up; channel_bench.py runs it (through
scripts/test-windows --bench and scripts/bench)."""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from cygwin_socket_test import EMPTY_LIST, burst, settings, NO_KEYS  # noqa: E402
from winetest import KpHost, check, read_ready, read_socket_file, wait_for_file  # noqa: E402

CLIENTS = 32
GOAL_SECONDS = 1.0


def bridge_burst(listen, clients, connections, deadline=60.0):
    """Like burst, each connection an OpenSSH-style client of the bridge's
    Unix socket asking for the identity list."""
    times, failures, lock = [], [], threading.Lock()

    def one():
        started = time.monotonic()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(deadline)
        try:
            s.connect(listen)
            s.sendall(bytes([0, 0, 0, 1, 11]))
            reply = b""
            while len(reply) < len(EMPTY_LIST):
                chunk = s.recv(len(EMPTY_LIST) - len(reply))
                if not chunk:
                    break
                reply += chunk
            check(reply == EMPTY_LIST, "reply %r" % reply)
        finally:
            s.close()
        return time.monotonic() - started

    def client():
        for _ in range(connections):
            try:
                took = one()
                with lock:
                    times.append(took)
            except Exception as e:
                with lock:
                    failures.append(repr(e))

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return times, failures


def row(path, connections, run):
    started = time.monotonic()
    times, failures = run()
    total = time.monotonic() - started
    slow = sum(1 for t in times if t > GOAL_SECONDS)
    met = "met" if not failures and slow == 0 else "missed"
    print("| %s | %d x %d | %.1f | %.0f | %.3f | %d | %d | %s |" % (
        path, CLIENTS, connections, total, len(times) / total, max(times, default=0), slow, len(failures), met))


def main():
    args = sys.argv[1:]
    quick = "--quick" in args
    bridge = None
    if "--bridge" in args:
        bridge = args[args.index("--bridge") + 1]
    bin_dir, work_dir = (os.path.abspath(a) for a in args[:2])
    shutil.rmtree(work_dir, ignore_errors=True)
    connections = 100 if quick else 500
    sock = os.path.join(work_dir, "host", "agent.sock")
    h = KpHost(bin_dir, os.path.join(work_dir, "host"), config_text=settings(sock), database_text=NO_KEYS)
    try:
        h.state()
        wait_for_file(sock)
        port, secret = read_socket_file(sock)
        print("## Cygwin/MSYS socket emulation under Wine: a burst of connections")
        print()
        print("kphost.exe with Keyferry.dll; %d client threads, each making its connections one after the other"
              " (secret, credentials, identity list, close). Goal: none slower than %g s." % (CLIENTS, GOAL_SECONDS))
        print()
        print("| path | clients x connections | total (s) | connections/s | slowest (s) | over %g s | failed | goal |"
              % GOAL_SECONDS)
        print("|---|---|---:|---:|---:|---:|---:|---|")
        row("straight to the emulation", connections, lambda: burst(port, secret, CLIENTS, connections, 60.0))
        if bridge and os.access(bridge, os.X_OK):
            listen = os.path.join(work_dir, "bridge.sock")
            proc = subprocess.Popen([bridge, "--socket-file", sock, "--listen", listen], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                check("ready" in read_ready(proc.stdout), "keyferry-bridge did not come up")
                row("through keyferry-bridge", connections, lambda: bridge_burst(listen, CLIENTS, connections))
            finally:
                proc.terminate()
                proc.communicate(timeout=60)
        else:
            print("| through keyferry-bridge | (not built: %s) | | | | | | |" % bridge)
        print()
    finally:
        h.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
