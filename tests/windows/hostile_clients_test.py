#!/usr/bin/env python3
"""Hostile clients of both agent channels under Wine: kphost.exe with
Keyferry.dll, a database of puttygen key files and the Cygwin/MSYS socket
emulation and the Windows OpenSSH pipe on. Cygwin clients come from here (a
burst of connections opened and dropped, handshakes that stop halfway,
clients that stall inside a request or never read, garbage, the agent
restarted under such connections); Windows-channel clients are
hostile_client.exe processes (a flood from several processes at once, with
Cygwin and pipe clients that must be served during it, mappings too small,
read-only, uncommitted or going away halfway, garbage). After each the agent
must still serve others on both channels (the same identity lists, a
signature OpenSSL verifies), the host must answer its control channel, and
the host process's handle count must come back to what it was.

Run by tests/windows/run_windows_tests.py.

Starting processes: with a balloon setting on, the plug-in reads the
system's handle table for every request (to name the requesting program),
and Wine 8's wineserver can crash when that table is read while other
processes start (a plain program reading the table in a loop shows it,
without the plug-in). Not ours to mend; so that these runs are not flaky
for it, clients that send many requests are started first and let go
together once all of them are up (hostile_client.exe --ready), and none is
started in a tight loop beside such requests."""
import base64
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from keyferry_e2e import frame, u32  # noqa: E402
from agent_channel_test import PASSPHRASE, Client, database_text, openssl_verifies, pub_blob  # noqa: E402
from channel_test import sign_request, signature_of  # noqa: E402
from kphost_test import Context, host_pid  # noqa: E402
from winetest import (CygwinConnection, Suite, check, check_equal, read_ready,  # noqa: E402
                      read_socket_file, wait_for_file, windows_path)

# (title, password or None, attachment, fixture, what happens): RSA, DSA and
# SSH-1 keys, one of them encrypted.
ENTRIES = [
    ("Encrypted", PASSPHRASE, "rsa2048-enc.ppk", "rsa2048-enc.ppk", "loaded"),
    ("Plain", None, "dsa1024.ppk", "dsa1024.ppk", "loaded"),
    ("Legacy", "", "legacy.ppk", "ssh1-1024.key", "loaded"),
]
RSA_KEY = "rsa2048-enc"
LIST = frame(bytes([11]))  # a framed SSH-2 list request
FAILURE = bytes([0, 0, 0, 1, 5])
SIGNED_DATA = b"hostile clients: the agent still signs\x00\xff"
# Type bytes of requests that change the key store (add, remove, remove
# all, lock, unlock, extensions): garbage never takes one.
CHANGES_KEYS = set(range(7, 10)) | set(range(17, 28))
MAX_REQUEST = 8192  # the WM_COPYDATA mapping's
MAX_STREAM_REQUEST = 256 * 1024  # the Cygwin emulation's and the pipe's
HANDLE_WAIT = 30.0  # how long the handle count may take to settle
PIPE_NAME = "keyferry-hostile-%d" % os.getpid()  # the host's pipe, for the flood test's pipe client


class Hostile:
    """hostile_client.exe runs, each giving {first word: rest of line} of
    its output ("reply I" for the first two words of repeat's replies)."""

    def __init__(self, bin_dir):
        self.exe = os.path.join(bin_dir, "hostile_client.exe")

    def start(self, *words):
        return subprocess.Popen(["wine", self.exe] + [str(w) for w in words], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="latin-1")

    @staticmethod
    def finish(proc, timeout=300):
        out, err = proc.communicate(timeout=timeout)
        if proc.returncode != 0:
            raise AssertionError("hostile_client %s: exit %d: %s" % (" ".join(proc.args[2:]), proc.returncode, err))
        lines = {}
        for line in out.replace("\r\n", "\n").splitlines():
            words = line.split(" ")
            if words[0] == "reply" and len(words) == 3:  # "reply I HEX" of repeat
                words = ["reply " + words[1], words[2]]
            lines[words[0]] = " ".join(words[1:])
        return lines

    def __call__(self, *words, timeout=300):
        return self.finish(self.start(*words), timeout)


class Agent:
    """The host under attack, what it offered at the start, and the checks
    that it still offers the same."""

    def __init__(self, ctx):
        self.ctx = ctx
        work = os.path.join(ctx.work_dir, "host")
        self.sock = os.path.join(work, "agent.sock")
        config = ("Keyferry_CygwinEnable=1\nKeyferry_SockPath=%s\nKeyferry_BalloonInfo=0\n"
                  "Keyferry_PipeEnable=1\nKeyferry_PipeName=%s\n" % (windows_path(self.sock), PIPE_NAME))
        # Balloons for requests stay on: with the database open none shows,
        # but every request looks up its program (the handle table walk and
        # the process opened for it are part of what must not leak).
        self.host = ctx.host("host", config_text=config, database_text=database_text(work, ENTRIES))
        check_equal(self.host.state(), ("open", 1), "host state at the start")
        wait_for_file(self.sock)
        self.port, self.secret = read_socket_file(self.sock)
        self.pid = host_pid(ctx)
        self.client = Client(ctx.bin_dir)
        self.hostile = Hostile(ctx.bin_dir)
        self.tmp = tempfile.mkdtemp(dir=work)
        self.data_path = os.path.join(work, "data.bin")
        with open(self.data_path, "wb") as f:
            f.write(SIGNED_DATA)
        self.keys = self.client.list()
        blobs = [k[0] for k in self.keys]
        check_equal(sorted(blobs), sorted(pub_blob(e[3].rsplit(".", 1)[0]) for e in ENTRIES[:2]), "keys at the start")
        self.rsa_blob = pub_blob(RSA_KEY)
        self.rsa_index = blobs.index(self.rsa_blob) + 1
        c = self.connect()
        self.listing = c.request(bytes([11]))
        self.ssh1_listing = c.request(bytes([1]))
        check_equal(self.ssh1_listing[4:9], bytes([2, 0, 0, 0, 1]), "one SSH-1 key at the start")
        c.close()
        self.sign = sign_request(self.rsa_blob, SIGNED_DATA)
        # Every kind of request once, so that what the first use of each
        # path keeps for good (the socket window, loaded modules) is counted
        # in the baseline.
        self.check_serving("warm-up")
        self.hostile("mapping", "small:16", LIST.hex())
        self.hostile("vanish", 2, LIST.hex())
        time.sleep(1.0)
        self.baseline = self.handle_count()

    def connect(self):
        c = CygwinConnection(self.port)
        c.handshake(self.secret)
        return c

    def handle_count(self):
        return int(self.hostile("handles", self.pid)["handles"])

    def check_serving(self, what):
        """Both channels list the same keys and sign (OpenSSL judges); the
        host answers its control channel."""
        check_equal(self.host.state(), ("open", 1), "%s: host state" % what)
        check_equal(self.client.list(), self.keys, "%s: keys listed on the Windows channel" % what)
        signature = base64.b64decode(self.client.ok("sign", self.rsa_index, windows_path(self.data_path))[0])
        _, ok = openssl_verifies(RSA_KEY, signature, SIGNED_DATA, self.tmp)
        check(ok, "%s: OpenSSL refuses the Windows channel's signature" % what)
        c = self.connect()
        check_equal(c.request(bytes([11])), self.listing, "%s: SSH-2 keys listed on the Cygwin channel" % what)
        check_equal(c.request(bytes([1])), self.ssh1_listing, "%s: SSH-1 keys listed on the Cygwin channel" % what)
        c.send(self.sign)
        _, ok = openssl_verifies(RSA_KEY, signature_of(c.reply()), SIGNED_DATA, self.tmp)
        check(ok, "%s: OpenSSL refuses the Cygwin channel's signature" % what)
        c.close()

    def check_recovered(self, what):
        """check_serving, then the handle count back at the baseline (the
        connections just dropped are closed as their events come in)."""
        self.check_serving(what)
        settle_handles(self, what)


def settle_handles(agent, what):
    """Waits for agent.handle_count() to come back to agent.baseline (or
    below it, which becomes the new baseline)."""
    deadline = time.monotonic() + HANDLE_WAIT
    while True:
        count = agent.handle_count()
        if count <= agent.baseline:  # fewer: something of the start-up let go since
            agent.baseline = count
            return
        if time.monotonic() > deadline:
            raise AssertionError("%s: the host holds %d handles, %d before" % (what, count, agent.baseline))
        time.sleep(0.5)


def ended(c):
    try:
        c.sock.settimeout(20)
        return c.ended()
    except socket.timeout:
        return "open"
    except OSError as e:
        return "error %s" % e


def rst_close(c):
    """Closes with a reset instead of an orderly end."""
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


# --- the Cygwin channel ----------------------------------------------------------

def test_burst_of_dropped_connections(agent):
    # 1,000 connections, dropped in four ways: before a byte, with a reset,
    # after half the secret, right after the secret's echo. They come in
    # waves of six, as many as the listener's backlog of 5 lets wait (more
    # at once and the system drops their first connection attempt for a
    # second); the wave's last connection waits for its echo, so the next
    # wave finds the backlog taken.
    total = 0
    while total < 1000:
        wave = [CygwinConnection(agent.port) for _ in range(6)]
        for i, c in enumerate(wave):
            kind = 3 if i == 5 else (total + i) % 3
            try:
                if kind == 2:
                    c.send(agent.secret[:8])
                elif kind == 3:
                    c.send(agent.secret)
                    check_equal(c.receive_exactly(16), agent.secret, "the secret's echo in the burst")
            except OSError:
                pass
            if kind == 1:
                rst_close(c)
            else:
                c.close()
        total += len(wave)
    agent.check_recovered("after %d dropped connections" % total)
    # And 200 established at once, served beside each other, then dropped
    # together.
    held = [agent.connect() for _ in range(200)]
    for c in held[::20]:
        check_equal(c.request(bytes([11])), agent.listing, "a list beside 200 connections")
    for c in held:
        c.close()
    agent.check_recovered("after 200 established connections dropped together")


def test_handshakes_that_stop_halfway(agent):
    secret = agent.secret
    # (what, bytes sent before the client stops, whether the agent ends it)
    cases = [
        ("part of the secret", secret[:9], True),
        ("the secret alone", secret, False),
        ("the secret and part of the credentials", secret + struct.pack("<II", 4242, 1000), True),
    ]
    held = []
    for what, sent, agent_ends in cases:
        for _ in range(10):
            c = CygwinConnection(agent.port)
            c.send(sent)
            c.sent = sent
            held.append((what, c, agent_ends))
    # Served while they wait.
    agent.check_serving("beside stopped handshakes")
    for what, c, agent_ends in held:
        if agent_ends:
            if len(c.sent) > len(secret):
                check_equal(c.receive_exactly(len(secret)), secret, "%s: the secret's echo" % what)
            state = ended(c)
            check(state in ("closed", "reset"), "%s: %r" % (what, state))
    for _, c, _ in held:
        c.close()
    agent.check_recovered("after stopped handshakes")


def test_stalled_requests_while_others_are_served(agent):
    stalled = agent.connect()
    stalled.send(u32(len(agent.sign) - 4))  # the length, no body
    half = agent.connect()
    half.send(agent.sign[:len(agent.sign) // 2])  # the length and half the body
    # A client that asks and never reads: its replies pile up in the agent.
    deaf = CygwinConnection(agent.port, receive_buffer=4096)
    deaf.handshake(agent.secret)
    deaf.send(LIST * 2000)
    agent.check_serving("beside stalled requests")
    # The stalled ones finish and get their answers.
    stalled.send(agent.sign[4:])
    _, ok = openssl_verifies(RSA_KEY, signature_of(stalled.reply()), SIGNED_DATA, agent.tmp)
    check(ok, "the stalled request's signature")
    half.send(agent.sign[len(agent.sign) // 2:])
    check(len(signature_of(half.reply())) > 0, "the half-sent request's signature")
    check_equal(half.request(bytes([11])), agent.listing, "after the half-sent request")
    # And some never do.
    for c in (stalled, half, deaf):
        c.close()
    for _ in range(20):
        c = agent.connect()
        c.send(u32(MAX_STREAM_REQUEST - 4) + bytes(100))
        c.close()
    agent.check_recovered("after stalled requests")


def test_cygwin_garbage(agent):
    rng = random.Random(15)
    # Instead of the secret: the agent ends every one.
    for n in range(40):
        c = CygwinConnection(agent.port)
        junk = bytes(rng.randrange(256) for _ in range(rng.choice([1, 15, 16, 17, 64, 500])))
        if junk[:16] == agent.secret:
            continue
        try:
            c.send(junk)
        except OSError:
            pass
        state = ended(c)
        check(state in ("closed", "reset"), "garbage secret %d: %r" % (n, state))
        c.close()
    # After the handshake: framed random bodies (never of a type that
    # changes the key store) are answered in frames; lengths beyond the
    # largest request end the connection.
    c = agent.connect()
    check_equal(c.request(b""), FAILURE, "an empty request")
    for n in range(300):
        body = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600)))
        if body[0] in CHANGES_KEYS:
            body = bytes([body[0] + 100]) + body[1:]
        reply = c.request(body)
        check(len(reply) >= 5 and struct.unpack(">I", reply[:4])[0] == len(reply) - 4,
              "garbage request %d: reply %r" % (n, reply[:16]))
    check_equal(c.request(bytes([11])), agent.listing, "after garbage requests")
    c.close()
    # Credentials naming any process at all: the one looked up for the
    # request's program (no process, the system's, the host itself).
    for pid in (0, 4, agent.pid, 0xFFFFFFFF, rng.randrange(1 << 32)):
        c = CygwinConnection(agent.port)
        c.handshake(agent.secret, pid=pid, uid=rng.randrange(1 << 32), gid=rng.randrange(1 << 32))
        check_equal(c.request(bytes([11])), agent.listing, "list for a client stating pid %#x" % pid)
        c.close()
    for declared in (MAX_STREAM_REQUEST - 3, 0x100000, 0x7FFFFFFF, 0xFFFFFFFF):
        c = agent.connect()
        c.send(u32(declared) + bytes(rng.randrange(256) for _ in range(64)))
        state = ended(c)
        check(state in ("closed", "reset"), "declared length %#x: %r" % (declared, state))
        c.close()
    agent.check_recovered("after garbage on the Cygwin channel")


def test_agent_restarted_under_hostile_connections(agent):
    # Switched off and on with connections established, halfway through the
    # secret, stalled inside a request and not reading: they all end with
    # the agent, whose new listener serves on a new port with a new secret.
    held = [agent.connect() for _ in range(20)]
    half = [CygwinConnection(agent.port) for _ in range(5)]
    for c in half:
        c.send(agent.secret[:5])
    stalled = agent.connect()
    stalled.send(u32(100) + b"abc")
    deaf = CygwinConnection(agent.port, receive_buffer=4096)
    deaf.handshake(agent.secret)
    deaf.send(LIST * 500)
    agent.host.ok("menu 2")
    check_equal(agent.host.state(), ("open", 0), "state with the agent off")
    for c in held + [stalled]:
        check(ended(c) in ("closed", "reset"), "a connection outlived the agent")
    agent.host.ok("menu 2")
    wait_for_file(agent.sock)
    agent.port, agent.secret = read_socket_file(agent.sock)
    for c in held + half + [stalled, deaf]:
        c.close()
    agent.check_recovered("after the agent restarted under hostile connections")


# --- the Windows channel ---------------------------------------------------------

def test_copydata_flood_from_several_processes(agent):
    count = 300
    # Started first, let go together once all are up (see the note on
    # starting processes at the top).
    procs = [agent.hostile.start("--ready", "repeat", count, LIST.hex(), agent.sign.hex()) for _ in range(4)]
    # A pipe client beside them: its requests come to the agent thread as
    # sent messages too, queued with the flood's.
    piped = agent.hostile.start("--ready", "pipe-repeat", PIPE_NAME, 20, LIST.hex())
    for proc in procs + [piped]:
        check_equal(read_ready(proc.stdout), "ready\n", "a flooding client's start")
    for proc in procs + [piped]:
        proc.stdin.write("go\n")
        proc.stdin.flush()
    # Cygwin clients are served in the middle of it, not after it: their
    # socket events come to the agent thread as sent messages, in turn with
    # the Windows-channel requests (posted, they would always come after
    # every request of the flood).
    for _ in range(10):
        c = agent.connect()
        for _ in range(2):
            check_equal(c.request(bytes([11])), agent.listing, "Cygwin list during the flood")
        c.close()
    check(all(proc.poll() is None for proc in procs), "the Cygwin clients were served only after the flood")
    while piped.poll() is None and all(proc.poll() is None for proc in procs):
        time.sleep(0.05)
    check(all(proc.poll() is None for proc in procs), "the pipe client was served only after the flood")
    out = Hostile.finish(piped)
    check_equal((int(out["same"]), bytes.fromhex(out["reply"])), (20, agent.listing), "pipe lists during the flood")
    for proc in procs:
        out = Hostile.finish(proc)
        check_equal((int(out["same"]), int(out["refused"])), (count, 0), "flood: replies equal to the first")
        check_equal(bytes.fromhex(out["reply 0"]), agent.listing, "flood: the list")
        _, ok = openssl_verifies(RSA_KEY, signature_of(bytes.fromhex(out["reply 1"])), SIGNED_DATA, agent.tmp)
        check(ok, "flood: OpenSSL refuses the signature")
    agent.check_recovered("after the flood")


def test_cygwin_flood_beside_copydata_clients(agent):
    # The other way round: a Cygwin client whose long queue of signature
    # requests is all there at once (sent with its credentials) and that
    # reads the answers as they come does not hold the Windows channel off
    # until its queue is done (a connection reads at most a buffer of
    # requests per notification, and the next waits behind the messages
    # queued meanwhile).
    import threading
    count = 1000
    flood = CygwinConnection(agent.port)
    flood.send(agent.secret)
    check_equal(flood.receive_exactly(16), agent.secret, "the flooding client's secret echo")
    replies = []

    def read_all():
        flood.receive_exactly(12)
        for _ in range(count):
            replies.append(flood.reply())

    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    sender = threading.Thread(target=flood.send, args=(struct.pack("<III", 4242, 1000, 1001) + agent.sign * count,),
                              daemon=True)
    sender.start()
    while not replies:  # the flood is under way
        time.sleep(0.01)
    out = agent.hostile("repeat", 10, LIST.hex())
    served_during = len(replies) < count
    reader.join(300)
    sender.join(10)
    check_equal(int(out["same"]), 10, "Windows-channel lists beside the Cygwin flood")
    check(served_during, "the Windows channel was served only after the Cygwin flood")
    check_equal(len(replies), count, "replies to the Cygwin flood")
    _, ok = openssl_verifies(RSA_KEY, signature_of(replies[-1]), SIGNED_DATA, agent.tmp)
    check(ok, "Cygwin flood: OpenSSL refuses the last signature")
    flood.close()
    agent.check_recovered("after the Cygwin flood")


def test_mappings_too_small_read_only_or_uncommitted(agent):
    # A sign request that declares more than the first page holds.
    long_sign = sign_request(agent.rsa_blob, b"x" * 6000)
    # (kind, request, the outcomes allowed: (result, what the client's view
    # holds afterwards, None when it cannot read it))
    cases = [
        ("small:16", LIST, [(1, agent.listing)]),  # the view is a whole page
        ("small:4096", long_sign, [(1, FAILURE)]),
        ("small:4096", u32(MAX_REQUEST - 4) + bytes([11]), [(1, FAILURE)]),
        # Windows refuses the agent a writable view of a read-only file
        # mapping; Wine grants one, and the reply then reaches the client.
        ("readonly", LIST, [(0, LIST), (1, agent.listing)]),
        ("denied", LIST, [(0, LIST)]),
        ("uncommitted", LIST, [(0, None)]),
        ("reserved", LIST, [(1, agent.listing)]),
        ("reserved", long_sign, [(1, FAILURE)]),
    ]
    for kind, request, allowed in cases:
        out = agent.hostile("mapping", kind, request.hex())
        # The client reads only the bytes its mapping has.
        size = int(kind.split(":")[1]) if kind.startswith("small:") else MAX_REQUEST
        seen = (int(out["result"]), bytes.fromhex(out["reply"]) if "reply" in out else None)
        check(seen in [(r, v if v is None else v[:size]) for r, v in allowed],
              "%s mapping, request %s...: result %d, the view holds %r" %
              (kind, request[:5].hex(), seen[0], seen[1] if seen[1] is None else seen[1][:16]))
    agent.check_recovered("after odd mappings")


def test_mappings_that_go_away_halfway(agent):
    out = agent.hostile("vanish", 200, agent.sign.hex())
    check_equal(int(out["answered"]) + int(out["refused"]), 200, "vanishing mappings")
    agent.check_recovered("after vanishing mappings")


def test_copydata_garbage(agent):
    procs = [agent.hostile.start("garbage", 1000, seed) for seed in (1, 2)]
    for proc in procs:
        out = Hostile.finish(proc)
        check_equal(int(out["bad-reply"]), 0, "garbage: replies that do not fit")
        check(int(out["refused"]) > 0, "garbage: nothing refused")
    agent.check_recovered("after garbage on the Windows channel")


TESTS = [
    test_burst_of_dropped_connections,
    test_handshakes_that_stop_halfway,
    test_stalled_requests_while_others_are_served,
    test_cygwin_garbage,
    test_agent_restarted_under_hostile_connections,
    test_copydata_flood_from_several_processes,
    test_cygwin_flood_beside_copydata_clients,
    test_mappings_too_small_read_only_or_uncommitted,
    test_mappings_that_go_away_halfway,
    test_copydata_garbage,
]

SUITE = Suite(context=Context, ui=True, shared=("host with keys and the Cygwin emulation", Agent), shared_tests=TESTS)
