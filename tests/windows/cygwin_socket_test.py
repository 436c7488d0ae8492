#!/usr/bin/env python3
"""kphost.exe with Keyferry.dll under Wine, its Cygwin/MSYS socket emulation
driven from the Linux side: the socket file (bytes, system attribute,
removal on stop, a new port and secret on restart), the start-failure box,
the secret and credentials steps (whole, in pieces, stalled past the set-up
limit), framed requests split and pipelined, long replies, connections
ended by a stop, the locked workspace, a burst of connections,
newcomers of every channel while Cygwin clients loop, and Node's ssh2
package as a Cygwin client.

Run by tests/windows/run_windows_tests.py."""
import base64
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from keyferry_e2e import frame, puttygen_numbers, rsa_add_fields, string, u32  # noqa: E402
from agent_channel_test import certificate_listing, database_text, fixture_text  # noqa: E402
from channel_test import sign_request, signature_of  # noqa: E402
from destination_checks import add_restricted_to_host1, check_connections_keep_bindings  # noqa: E402
from kphost_test import PAGEANT, Context, close_modal, host_pid, open_modal  # noqa: E402
from winetest import (CygwinConnection, Suite, check, check_equal, quote, read_socket_file,  # noqa: E402
                      wait_for_file, windows_path)

FIXTURES = os.path.abspath(os.path.join(HERE, "..", "fixtures", "keyfiles"))
EMPTY_LIST = bytes([0, 0, 0, 5, 12, 0, 0, 0, 0])
EMPTY_SSH1_LIST = bytes([0, 0, 0, 5, 2, 0, 0, 0, 0])
FAILURE = bytes([0, 0, 0, 1, 5])
SUCCESS = bytes([0, 0, 0, 1, 6])
FILE_ATTRIBUTE_SYSTEM = 0x4
FILE_ATTRIBUTE_ARCHIVE = 0x20  # Wine reports it for every regular file


def box_text(path_text):
    return ("Unable to create cygwin agent socket file %s.\n"
            "Possible Causes: (a) File exists (remove file and restart KeePass if it is not used).\n"
            "(b) Cannot write to file or directory.\n"
            "(c) Cannot create/listen socket on 127.0.0.1.\n"
            "Cygwin agent functionality will be disabled." % path_text)


def settings(sock_path, extra=""):
    text = "Keyferry_CygwinEnable=1\nKeyferry_BalloonInfo=0\n"
    if sock_path is not None:
        text += "Keyferry_SockPath=%s\n" % windows_path(sock_path)
    return text + extra


# An open database without keys: requests pass the notification step at once.
NO_KEYS = "master=secret\n"


def start(ctx, name, extra="", database_text=NO_KEYS, **kwargs):
    """A host whose agent serves the emulation; (host, socket file path)."""
    sock = os.path.join(ctx.work_dir, name, "agent.sock")
    h = ctx.host(name, config_text=settings(sock, extra), database_text=database_text, **kwargs)
    h.state()
    wait_for_file(sock)
    return h, sock


def connect(port, secret):
    c = CygwinConnection(port)
    c.handshake(secret)
    return c


def rsa_fixture(name, comment=b"cygwin test key"):
    """(add-identity payload, public blob, n, e) of an RSA key from
    puttygen's text dump of its numbers."""
    text = os.path.join(FIXTURES, name + ".txt")
    number = puttygen_numbers(text)
    payload = bytes([17]) + rsa_add_fields(text, comment)
    with open(os.path.join(FIXTURES, name + ".pub")) as f:
        blob = base64.b64decode(f.read().split()[1])
    return payload, blob, number["public_modulus"], number["public_exponent"]


def check_rsa_signature(reply, n, e, data):
    """PKCS #1 v1.5 over SHA-1, checked with the public numbers alone."""
    check(reply[4] == 14, "sign reply %r" % reply[:8])
    body = reply[5:]
    sig_blob = body[4:4 + struct.unpack(">I", body[:4])[0]]
    name_length = struct.unpack(">I", sig_blob[:4])[0]
    check_equal(sig_blob[4:4 + name_length], b"ssh-rsa", "signature algorithm")
    s = int.from_bytes(sig_blob[8 + name_length:], "big")
    k = (n.bit_length() + 7) // 8
    digest_info = bytes.fromhex("3021300906052b0e03021a05000414") + hashlib.sha1(data).digest()
    expected = b"\x00\x01" + b"\xff" * (k - 3 - len(digest_info)) + b"\x00" + digest_info
    check_equal(pow(s, e, n).to_bytes(k, "big"), expected, "signature")


def attributes(ctx, path):
    return int(ctx.ui.ok("attributes " + quote(windows_path(path))), 16) & ~FILE_ATTRIBUTE_ARCHIVE


def test_socket_file_stop_and_restart(ctx):
    h, sock = start(ctx, "socket_file")
    port, secret = read_socket_file(sock)
    check_equal(attributes(ctx, sock), FILE_ATTRIBUTE_SYSTEM, "attributes of the socket file")
    # The listener is bound to 127.0.0.1 alone: another loopback address is refused.
    try:
        other = socket.create_connection(("127.0.0.2", port), timeout=5)
        other.close()
        check(False, "the listener accepts on 127.0.0.2")
    except ConnectionRefusedError:
        pass
    c = CygwinConnection(port)
    pid, uid, gid = c.handshake(secret, pid=777, uid=0x12345678, gid=0xFFFFFFFE)
    check_equal((pid, uid, gid), (host_pid(ctx), 0x12345678, 0xFFFFFFFE), "credentials answer")
    check_equal(c.request(bytes([11])), EMPTY_LIST, "identity list")
    early = CygwinConnection(port)  # still before the secret when the agent stops
    h.ok("menu 2")  # off: the window, the listener, the file and the connections go
    check(ctx.ui.find(*PAGEANT) is None, "agent window after stopping")
    check(not os.path.exists(sock), "socket file left after stopping")
    check_equal(c.ended(), "closed", "established connection at the stop")
    # Accepted or still in the listen queue when the listener closed (which
    # the client cannot tell): ended either way, with no byte sent.
    check(early.ended() in ("closed", "reset"), "new connection at the stop: not ended")
    h.ok("menu 2")  # on again
    wait_for_file(sock)
    port2, secret2 = read_socket_file(sock)
    check(port2 != port, "the same port %d after a restart" % port)
    check(secret2 != secret, "the same secret after a restart")
    check_equal(attributes(ctx, sock), FILE_ATTRIBUTE_SYSTEM, "attributes after the restart")
    try:
        CygwinConnection(port, timeout=5).close()
        check(False, "the old port still accepts")
    except ConnectionRefusedError:
        pass
    check_equal(connect(port2, secret2).request(bytes([11])), EMPTY_LIST, "identity list after the restart")
    h.quit()
    check(not os.path.exists(sock), "socket file left after the host ended")


def test_start_failure_box(ctx):
    # (name, path in the settings, stale file first)
    for name, stale in (("empty_path", False), ("stale_file", True)):
        work = os.path.join(ctx.work_dir, name)
        sock = os.path.join(work, "agent.sock")
        if stale:
            os.makedirs(work, exist_ok=True)
            with open(sock, "wb") as f:
                f.write(b"!<socket >1 s 00000000-00000000-00000000-00000000\x00")
            ctx.ui.ok("attributes %s 4" % quote(windows_path(sock)))
        h = ctx.host(name, config_text=settings(sock if stale else None))
        box, text = ctx.ui.message_box("KeePass Keyferry plugin")
        check_equal(text, box_text(windows_path(sock) if stale else ""), "box text (%s)" % name)
        check_equal(ctx.ui.info(box)["owner"], "0x0", "box owner")
        ctx.ui.click(box, 1)
        ctx.ui.gone(box)
        # The Windows channel stays on.
        check_equal(h.state()[1], 1, "agent enabled after the failure (%s)" % name)
        check(ctx.ui.find(*PAGEANT) is not None, "agent window after the failure (%s)" % name)
        if stale:
            with open(sock, "rb") as f:
                check_equal(f.read(), b"!<socket >1 s 00000000-00000000-00000000-00000000\x00", "stale file")
        h.quit()


def test_handshake_failures(ctx):
    h, sock = start(ctx, "handshake")
    port, secret = read_socket_file(sock)
    wrong = bytes([secret[0] ^ 1]) + secret[1:]
    # (what, steps: bytes to send, pausing between them)
    cases = [
        ("wrong secret", [wrong]),
        ("wrong last byte", [secret[:15] + bytes([secret[15] ^ 0x80])]),
        ("wrong secret in two pieces", [wrong[:8], wrong[8:]]),
    ]
    for what, steps in cases:
        c = CygwinConnection(port)
        for i, piece in enumerate(steps):
            if i:
                time.sleep(0.3)
            try:
                c.send(piece)
            except OSError:
                break
        check(c.ended() in ("closed", "reset"), "%s: the agent answered" % what)
        c.close()
    h.quit()


def test_handshake_in_pieces(ctx):
    """TCP keeps no write boundaries: the secret and the credentials are
    collected across reads, and a step's bytes are answered only once whole."""
    h, sock = start(ctx, "pieces")
    port, secret = read_socket_file(sock)
    credentials = struct.pack("<III", 4242, 1000, 1001)
    # (what, secret pieces, credentials pieces)
    cases = [
        ("8 + 8, 4 + 8", [secret[:8], secret[8:]], [credentials[:4], credentials[4:]]),
        ("byte by byte", [secret[i:i + 1] for i in range(16)], [credentials[i:i + 1] for i in range(12)]),
        ("1 + 15, 11 + 1", [secret[:1], secret[1:]], [credentials[:11], credentials[11:]]),
    ]
    for what, secret_pieces, credential_pieces in cases:
        c = CygwinConnection(port)
        for step, pieces, answer_length in (("secret", secret_pieces, 16), ("credentials", credential_pieces, 12)):
            for piece in pieces:
                c.send(piece)
                time.sleep(0.05)
                if piece is not pieces[-1]:
                    c.sock.settimeout(0.01)
                    try:
                        early = c.sock.recv(1)
                    except socket.timeout:
                        early = None
                    c.sock.settimeout(20)
                    check(early is None, "%s: %s answered before it was whole (%r)" % (what, step, early))
            answer = c.receive_exactly(answer_length)
            check_equal(len(answer), answer_length, "%s: %s answer" % (what, step))
            if step == "secret":
                check_equal(answer, secret, "%s: secret echo" % what)
            else:
                check_equal(struct.unpack("<III", answer)[1:], (1000, 1001), "%s: credentials answer" % what)
        check_equal(c.request(bytes([11])), EMPTY_LIST, "%s: identity list" % what)
        c.close()
    h.quit()


def test_handshake_stalled_ends_within_the_set_up_limit(ctx):
    """A client that stops in the middle of the secret or of the credentials
    is closed after the set-up limit (10 s) without an answer to that step;
    meanwhile others are served."""
    h, sock = start(ctx, "stalled")
    port, secret = read_socket_file(sock)
    started = time.monotonic()
    in_secret = CygwinConnection(port, timeout=60)
    in_secret.send(secret[:15])
    in_credentials = CygwinConnection(port, timeout=60)
    in_credentials.send(secret)
    check_equal(in_credentials.receive_exactly(16), secret, "secret echo")
    in_credentials.send(struct.pack("<II", 1, 2))
    time.sleep(2)
    check_equal(connect(port, secret).request(bytes([11])), EMPTY_LIST, "another client meanwhile")
    for what, c in (("in the secret", in_secret), ("in the credentials", in_credentials)):
        check(c.ended() in ("closed", "reset"), "stalled %s: the agent answered" % what)
        took = time.monotonic() - started
        check(5 < took < 40, "stalled %s: ended after %.1f s" % (what, took))
    h.quit()


def test_requests_split_pipelined_and_long(ctx):
    h, sock = start(ctx, "requests")
    port, secret = read_socket_file(sock)
    c = connect(port, secret)
    add, blob, n, e = rsa_fixture("rsa1024")
    check_equal(c.request(add), SUCCESS, "add identity")
    listing = c.request(bytes([11]))
    check_equal(listing[4:9], bytes([12, 0, 0, 0, 1]), "one key listed")
    check_equal(listing[9:13 + len(blob)], string(blob), "the listed key's blob")

    # One request in three writes, the length field itself cut.
    data = b"cygwin split request"
    sign = frame(bytes([13]) + string(blob) + string(data) + u32(0))
    for piece in (sign[:2], sign[2:7], sign[7:]):
        c.send(piece)
        time.sleep(0.2)
    check_rsa_signature(c.reply(), n, e, data)

    # Three requests and the head of a fourth in one write, then its rest.
    pipelined = frame(bytes([11])) + frame(bytes([1])) + frame(bytes([99])) + sign[:9]
    c.send(pipelined)
    time.sleep(0.3)
    c.send(sign[9:])
    check_equal(c.reply(), listing, "first pipelined reply")
    check_equal(c.reply(), EMPTY_SSH1_LIST, "second pipelined reply")
    check_equal(c.reply(), FAILURE, "third pipelined reply")
    check_rsa_signature(c.reply(), n, e, data)

    # The largest request there is gets an answer; one byte more closes.
    big = connect(port, secret)
    check_equal(big.request(bytes([99]) + bytes(8192 - 5)), FAILURE, "request of 8192 bytes")
    check_equal(big.request(bytes([99]) + bytes(256 * 1024 - 5)), FAILURE, "request of 256 KiB")
    check_equal(big.request(bytes([11])), listing, "after the largest request")
    big.send(u32(256 * 1024 - 3) + bytes([11]) + bytes(100))
    check(big.ended() in ("closed", "reset"), "declared length 256 KiB - 3 answered")
    check_equal(c.request(bytes([11])), listing, "other connections go on")

    # Many requests whose replies outgrow what the socket takes (a key with
    # a long comment makes each list about 7 KB; the system's send buffer
    # is a few MB): the rest goes out whenever the client reads again.
    slow = CygwinConnection(port, receive_buffer=4096)
    slow.handshake(secret)
    add2, _, _, _ = rsa_fixture("rsa2048", comment=b"c" * 7000)
    check_equal(slow.request(add2), SUCCESS, "add identity with a long comment")
    long_listing = slow.request(bytes([11]))
    check(len(long_listing) > 7000, "long identity list")
    count = 800
    slow.send(frame(bytes([11])) * count)
    time.sleep(1.0)
    for i in range(count):
        reply = slow.reply()
        if reply != long_listing:
            check(False, "reply %d of %d: %r" % (i, count, reply[:16]))
    check_equal(slow.request(bytes([1])), EMPTY_SSH1_LIST, "after the long replies")
    h.quit()


def test_locked_not_unlocked_closes_unanswered(ctx):
    h, sock = start(ctx, "locked", extra="Keyferry_BalloonReq=0\n", locked=True)
    port, secret = read_socket_file(sock)
    h.ok("unlock-answer no")
    c = connect(port, secret)
    c.send(frame(bytes([11])))
    check(c.ended() in ("closed", "reset"), "locked: the request was answered")
    check_equal(h.state()[0], "locked", "state after the refusal")
    h.ok("unlock-answer yes")
    check_equal(connect(port, secret).request(bytes([11]))[4], 12, "answered after unlocking")
    check_equal(h.state()[0], "open", "state after the unlock")
    h.quit()


def test_balloon_names_the_program_of_the_pid_sent(ctx):
    sock = os.path.join(ctx.work_dir, "balloon", "agent.sock")
    h = ctx.host("balloon", config_text="Keyferry_CygwinEnable=1\nKeyferry_SockPath=%s\n" % windows_path(sock),
                 database_text=NO_KEYS)
    h.state()
    wait_for_file(sock)
    port, secret = read_socket_file(sock)
    program = windows_path(os.path.join(ctx.bin_dir, "kphost.exe"))
    # (process id the client states, balloon text)
    cases = [(host_pid(ctx), "Authenticating %s with SSH public key..." % program),
             (0x7FFFFFF0, "Authentication with SSH public key...")]
    for pid, text in cases:
        c = CygwinConnection(port)
        c.handshake(secret, pid=pid)
        check_equal(c.request(bytes([11])), EMPTY_LIST, "identity list (pid %d)" % pid)
        ctx.ui.ok("balloon 10000 " + quote(text))
        c.close()
    h.quit()


def test_balloon_names_a_certificate(ctx):
    """A signature through a certificate on the emulation: the information
    balloon names it with its key id; a list's balloon stays as it was."""
    work = os.path.join(ctx.work_dir, "certballoon")
    entries = [("Ed25519", None, "ed25519-cert.ppk", "../certs/ed25519-user-cert.ppk", "loaded")]
    h, sock = start(ctx, "certballoon", extra="Keyferry_BalloonInfo=1\n",
                    database_text=database_text(work, entries))
    port, secret = read_socket_file(sock)
    program = windows_path(os.path.join(ctx.bin_dir, "kphost.exe"))
    certificate = base64.b64decode(fixture_text("../certs/ed25519-user-cert.pub").split()[1])
    _, key_id, _, _ = certificate_listing("ed25519-user")
    c = CygwinConnection(port)
    c.handshake(secret, pid=host_pid(ctx))
    check(c.request(bytes([11]))[4] == 12, "identity list")
    ctx.ui.ok("balloon 10000 " + quote("Authenticating %s with SSH public key..." % program))
    reply = c.request(sign_request(certificate, b"signed through a certificate")[4:])
    check(signature_of(reply), "a signature through the certificate")
    ctx.ui.ok("balloon 10000 " + quote('Authenticating %s with SSH certificate "%s"...' % (program, key_id)))
    c.close()
    h.quit()


def listen_backlog(port):
    """The listen queue's length of the socket listening on 127.0.0.1:port,
    as the kernel reports it (ss's Send-Q of a listener)."""
    out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True,
                         timeout=20).stdout.split()
    check(len(out) >= 3, "ss found no listener on port %d: %r" % (port, out))
    return int(out[2])


def burst(port, secret, clients, connections, deadline=30.0):
    """clients threads, each making connections connections one after the
    other (handshake, identity list, close); (seconds of each connection
    served, failures)."""
    times, failures, lock = [], [], threading.Lock()

    def one():
        started = time.monotonic()
        c = CygwinConnection(port, timeout=deadline)
        try:
            c.handshake(secret)
            reply = c.request(bytes([11]))
            check_equal(reply, EMPTY_LIST, "identity list")
        finally:
            c.close()
        return time.monotonic() - started

    def client():
        for _ in range(connections):
            try:
                took = one()
                with lock:
                    times.append(took)
            except Exception as e:  # refused, reset, timed out, wrong answer
                with lock:
                    failures.append(repr(e))

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return times, failures


def test_connection_burst(ctx):
    """32 clients making 50 connections each, beside two processes flooding
    the Windows channel: the listener queues what the system allows and
    takes every waiting connection, so none is refused, reset or stalls (a
    queue of 5 showed stalls of seconds, and beside the floods resets in
    every step of the handshake; 32 x 500 connections are measured by
    cygwin_burst_bench.py)."""
    h, sock = start(ctx, "burst")
    port, secret = read_socket_file(sock)
    with open("/proc/sys/net/core/somaxconn") as f:
        system_maximum = int(f.read())
    check_equal(listen_backlog(port), system_maximum, "listen queue of the emulation")
    done = threading.Event()
    flood_errors = []

    def flood():
        while not done.is_set():
            result = subprocess.run(["wine", os.path.join(ctx.bin_dir, "hostile_client.exe"), "repeat", "100",
                                     frame(bytes([11])).hex()], capture_output=True, timeout=120)
            if result.returncode != 0:
                flood_errors.append(result.stderr.decode("latin-1"))
                return

    floods = [threading.Thread(target=flood) for _ in range(2)]
    for t in floods:
        t.start()
    try:
        times, failures = burst(port, secret, 32, 50)
    finally:
        done.set()
        for t in floods:
            t.join()
    print("burst: %d connections served, %d failed, slowest %.3f s, %d over 1 s"
          % (len(times), len(failures), max(times, default=0), sum(1 for t in times if t > 1)))
    check(not flood_errors, "the Windows channel's floods failed: %s" % flood_errors[:1])
    check(not failures, "%d connections failed: %s" % (len(failures), failures[:5]))
    check_equal(len(times), 32 * 50, "connections served")
    # A generous bound: stalls of a full queue last seconds.
    check(max(times) < 5, "slowest connection %.1f s" % max(times))
    h.quit()


PIPE_NAME = "keyferry-cygwin-test-%d" % os.getpid()


def timed_wine(ctx, *args):
    """Seconds that agent-request.exe with args took (its start under Wine
    included), and its output."""
    started = time.monotonic()
    result = subprocess.run(["wine", os.path.join(ctx.bin_dir, "agent-request.exe")] + list(args),
                            capture_output=True, timeout=120)
    took = time.monotonic() - started
    check(result.returncode == 0, "agent-request %s: %s" % (" ".join(args), result.stderr.decode("latin-1")))
    return took


def newcomer_times(ctx, port, secret):
    """(Cygwin, pipe, WM_COPYDATA) seconds of one new client's identity list."""
    started = time.monotonic()
    check_equal(connect(port, secret).request(bytes([11])), EMPTY_LIST, "new Cygwin client")
    cygwin = time.monotonic() - started
    pipe = timed_wine(ctx, "--pipe", PIPE_NAME, "list")
    copydata = timed_wine(ctx, "list")
    return cygwin, pipe, copydata


def test_newcomers_served_while_cygwin_clients_loop(ctx):
    """While 20 Cygwin clients each send request after request (each waiting
    for its reply), a new client of each channel is served within 1 s
    beyond what it takes when the agent is idle (a Wine process's start
    counts in the pipe's and WM_COPYDATA's)."""
    h, sock = start(ctx, "loop", extra="Keyferry_PipeEnable=1\nKeyferry_PipeName=%s\n" % PIPE_NAME)
    port, secret = read_socket_file(sock)
    idle = newcomer_times(ctx, port, secret)
    stop = threading.Event()
    counts, errors = [], []

    def loop():
        served = 0
        try:
            c = connect(port, secret)
            while not stop.is_set():
                check_equal(c.request(bytes([11])), EMPTY_LIST, "looping client")
                served += 1
            c.close()
        except Exception as e:
            errors.append(repr(e))
        counts.append(served)

    loopers = [threading.Thread(target=loop) for _ in range(20)]
    for t in loopers:
        t.start()
    try:
        time.sleep(1.0)
        loaded = [newcomer_times(ctx, port, secret) for _ in range(3)]
    finally:
        stop.set()
        for t in loopers:
            t.join()
    check(not errors, "looping clients failed: %s" % errors[:3])
    check(min(counts) > 0, "a looping client was never served: %r" % counts)
    print("newcomers idle: Cygwin %.3f s, pipe %.3f s, WM_COPYDATA %.3f s" % idle)
    for row in loaded:
        print("newcomers while 20 Cygwin clients loop: Cygwin %.3f s, pipe %.3f s, WM_COPYDATA %.3f s" % row)
    print("requests of the looping clients: %d" % sum(counts))
    for i, name in enumerate(("Cygwin", "pipe", "WM_COPYDATA")):
        worst = max(row[i] for row in loaded)
        check(worst < idle[i] + 1.0, "new %s client: %.2f s while the others loop, %.2f s idle" % (
            name, worst, idle[i]))
    h.quit()


# Node's ssh2 package (its Cygwin agent client), installed into the build
# tree at the first run.
SSH2_VERSION = "1.17.0"
SSH2_CLIENT = os.path.join(HERE, "ssh2_cygwin_client.js")


def ssh2_node_path(ctx):
    """The node_modules folder that holds ssh2, installed when missing."""
    prefix = os.path.join(os.path.dirname(os.path.abspath(ctx.bin_dir)), "node-ssh2")
    modules = os.path.join(prefix, "node_modules")
    installed = os.path.join(modules, "ssh2", "package.json")
    version = None
    if os.path.exists(installed):
        with open(installed) as f:
            version = json.load(f).get("version")
    if version != SSH2_VERSION:
        os.makedirs(prefix, exist_ok=True)
        # Its optional native parts are not needed (and not built).
        result = subprocess.run(["npm", "install", "--prefix", prefix, "--omit=optional", "--no-audit", "--no-fund",
                                 "--no-save", "ssh2@" + SSH2_VERSION], capture_output=True, timeout=300)
        check(result.returncode == 0, "npm install ssh2: %s" % result.stderr.decode(errors="replace"))
    return modules


def ssh2_client(ctx, socket_file, text):
    """(exit code, JSON it printed or None, standard error) of Node's ssh2
    CygwinAgent listing the keys and signing text with the first."""
    env = dict(os.environ, NODE_PATH=ssh2_node_path(ctx))
    result = subprocess.run(["node", SSH2_CLIENT, socket_file, text], capture_output=True, env=env, timeout=120)
    out = json.loads(result.stdout) if result.returncode == 0 else None
    return result.returncode, out, result.stderr.decode(errors="replace")


def test_node_ssh2_cygwin_client(ctx):
    """Node's ssh2 reads the socket file (it takes upper-case digits only,
    as Cygwin writes them), lists the key and has it sign."""
    h, sock = start(ctx, "ssh2")
    port, secret = read_socket_file(sock)
    add, blob, n, e = rsa_fixture("rsa1024")
    check_equal(connect(port, secret).request(add), SUCCESS, "add identity")
    text = "signed for Node's ssh2"
    code, out, err = ssh2_client(ctx, sock, text)
    check(code == 0, "ssh2's Cygwin client failed: %s" % err)
    check_equal([(k["type"], k["comment"]) for k in out["keys"]], [("ssh-rsa", "cygwin test key")], "keys listed")
    check_equal(base64.b64decode(out["keys"][0]["blob"]), blob, "the key's blob")
    s = int.from_bytes(base64.b64decode(out["signature"]), "big")
    k = (n.bit_length() + 7) // 8
    digest_info = bytes.fromhex("3021300906052b0e03021a05000414") + hashlib.sha1(text.encode()).digest()
    expected = b"\x00\x01" + b"\xff" * (k - 3 - len(digest_info)) + b"\x00" + digest_info
    check_equal(pow(s, e, n).to_bytes(k, "big"), expected, "signature")
    # The same file in lower case, as this plug-in once wrote it, it refuses.
    lower = os.path.join(ctx.work_dir, "ssh2", "lower-case.sock")
    with open(sock, "rb") as f, open(lower, "wb") as g:
        g.write(f.read().lower())
    code, _, err = ssh2_client(ctx, lower, text)
    check(code == 1 and "Malformed cygwin unix socket file" in err, "lower-case file: %d %s" % (code, err))
    h.quit()


def test_destination_constraints_per_connection(ctx):
    """Every connection of the emulation keeps its own session bindings."""
    h, sock = start(ctx, "destinations")
    port, secret = read_socket_file(sock)
    check_connections_keep_bindings(lambda: connect(port, secret), "cygwin")
    # "&Show Keys" tells a restricted key by its hosts.
    c = connect(port, secret)
    check_equal(c.request(add_restricted_to_host1(comment="shown key")), SUCCESS, "add restricted to host1")
    h.send("menu 1")
    dialog = open_modal(ctx, h, "Active public keys", "menu 1")
    lines = ctx.ui.listbox(dialog, 100)
    close_modal(ctx, h, dialog, "menu 1")
    check_equal(len(lines), 1, "key list lines")
    check(lines[0].startswith("ssh-ed25519\t256\t") and lines[0].endswith("\trestricted to host1; shown key"),
          "key list line %r" % lines[0])
    h.quit()


TESTS = [
    test_socket_file_stop_and_restart,
    test_start_failure_box,
    test_handshake_failures,
    test_handshake_in_pieces,
    test_handshake_stalled_ends_within_the_set_up_limit,
    test_requests_split_pipelined_and_long,
    test_locked_not_unlocked_closes_unanswered,
    test_balloon_names_the_program_of_the_pid_sent,
    test_balloon_names_a_certificate,
    test_connection_burst,
    test_newcomers_served_while_cygwin_clients_loop,
    test_node_ssh2_cygwin_client,
    test_destination_constraints_per_connection,
]

SUITE = Suite(TESTS, context=Context, ui=True)
