#!/usr/bin/env python3
"""The round trip of an identity list through keyferry-bridge, printed as
a markdown table of medians (no assertions on time): through the TCP
bridge (--socket-file, the plug-in's Cygwin/MSYS emulation) against
--exec "wine agent-request.exe --stdio" (WSL2's path, Wine in the part of
WSL's interop), each as OpenSSH uses it (connect, ask, close: with --exec a
new agent-request.exe each time) and as the next request on an open
connection. kphost.exe with Keyferry.dll and no keys.

    exec_bridge_bench.py BIN_DIR WORK_DIR BRIDGE [--quick]

Needs DISPLAY and WINEPREFIX set up; channel_bench.py runs it (through
scripts/test-windows --bench and scripts/bench)."""
import os
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from cygwin_socket_test import EMPTY_LIST, NO_KEYS, settings  # noqa: E402
from winetest import KpHost, check, read_ready, wait_for_file  # noqa: E402

LIST_REQUEST = bytes([0, 0, 0, 1, 11])


def ask(s):
    s.sendall(LIST_REQUEST)
    reply = b""
    while len(reply) < len(EMPTY_LIST):
        chunk = s.recv(len(EMPTY_LIST) - len(reply))
        check(chunk != b"", "the bridge closed the connection")
        reply += chunk
    check(reply == EMPTY_LIST, "reply %r" % reply)


def connect(listen):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(listen)
    return s


def per_connection(listen, rounds):
    """Milliseconds of each connect, identity list and close."""
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        s = connect(listen)
        try:
            ask(s)
        finally:
            s.close()
        times.append((time.perf_counter() - started) * 1000)
    return times


def open_connection(listen, rounds):
    """Milliseconds of each identity list on one open connection (the first,
    which starts the command, left out)."""
    s = connect(listen)
    try:
        ask(s)
        times = []
        for _ in range(rounds):
            started = time.perf_counter()
            ask(s)
            times.append((time.perf_counter() - started) * 1000)
        return times
    finally:
        s.close()


def main():
    quick = "--quick" in sys.argv
    bin_dir, work_dir, bridge = (os.path.abspath(a) for a in sys.argv[1:4])
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    connections, requests = (10, 50) if quick else (50, 500)
    sock = os.path.join(work_dir, "host", "agent.sock")
    h = KpHost(bin_dir, os.path.join(work_dir, "host"), config_text=settings(sock), database_text=NO_KEYS)
    rows = []
    try:
        h.state()
        wait_for_file(sock)
        command = " ".join(shlex.quote(a) for a in ("wine", os.path.join(bin_dir, "agent-request.exe"), "--stdio"))
        for label, args in (("TCP bridge (`--socket-file`)", ["--socket-file", sock]),
                            ("`--exec \"wine agent-request.exe --stdio\"`", ["--exec", command])):
            listen = os.path.join(work_dir, "bridge-%d.sock" % len(rows))
            proc = subprocess.Popen([bridge] + args + ["--listen", listen], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                check("ready" in read_ready(proc.stdout), "keyferry-bridge did not come up")
                fresh = per_connection(listen, connections)
                kept = open_connection(listen, requests)
            finally:
                proc.terminate()
                proc.communicate(timeout=60)
            rows.append((label, statistics.median(fresh), connections, statistics.median(kept), requests))
    finally:
        h.quit()
    print("## keyferry-bridge round trip under Wine (identity list, medians)")
    print()
    print("kphost.exe with Keyferry.dll and no keys; with `--exec` each connection starts a new"
          " agent-request.exe under Wine (a warm wineserver), which talks to the \"Pageant\" window.")
    print()
    print("| bridge | connect, list, close (ms) | connections | list on an open connection (ms) | requests |")
    print("|---|---:|---:|---:|---:|")
    for label, fresh, n, kept, m in rows:
        print("| %s | %.3f | %d | %.3f | %d |" % (label, fresh, n, kept, m))
    print()
    print("`--exec` / TCP bridge: %.2fx per connection, %.2fx on an open connection." % (
        rows[1][1] / rows[0][1], rows[1][3] / rows[0][3]))
    print()
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
