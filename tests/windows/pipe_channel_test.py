#!/usr/bin/env python3
"""The Windows OpenSSH agent pipe under Wine: kphost.exe with Keyferry.dll,
a database of puttygen key files and the pipe switched on, driven with
agent-request.exe --pipe (one connection per command) as Windows' ssh.exe
would. Keys listed on the pipe are those of the WM_COPYDATA channel;
signatures are judged by OpenSSL. Requests split over writes and
pipelined, an over-long length, clients that never read, 20 clients at
once, a burst of 200 connecting at the same moment, a flood of clients that
ask and hang up (also while a request waits for the user), agent-request's
message when no agent serves the pipe, the locked workspace (balloon click
and unlock, time-out, new clients connecting meanwhile), a name another
process serves (the box, the other channel still answering), the agent
switched off and on, and the host quitting with connections open; after each
the host's handle count must come back to its baseline, as in the
hostile-client tests.

Wine enforces neither the pipe's DACL nor FILE_FLAG_FIRST_PIPE_INSTANCE, and
ImpersonateNamedPipeClient yields the server's own token there: the refusals
of another user's client are tested as pure functions (pipe_rules_test.exe).

Run by tests/windows/run_windows_tests.py."""
import base64
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from keyferry_e2e import frame  # noqa: E402
from agent_channel_test import (Client, certificate_listing, database_text, fixture_text, openssl_verifies,  # noqa: E402
                                program_path, pub_blob, waiting)
from channel_test import sign_request, signature_of  # noqa: E402
from destination_checks import check_connections_keep_bindings  # noqa: E402
from hostile_clients_test import ENTRIES, RSA_KEY, Hostile, settle_handles  # noqa: E402
from kphost_test import Context, host_pid  # noqa: E402
from winetest import Suite, check, check_equal, windows_path  # noqa: E402

PIPE = "keyferry-test-%d" % os.getpid()
LIST = frame(bytes([11]))
FAILURE = bytes([0, 0, 0, 1, 5])
SIGNED_DATA = b"signed over the OpenSSH agent pipe\x00\xff"
CAPTION = "KeePass Keyferry plugin"
DSA_KEY = "dsa1024"


def pipe_config(name=PIPE, extra=""):
    return "Keyferry_PipeEnable=1\nKeyferry_PipeName=%s\nKeyferry_BalloonInfo=0\n%s" % (name, extra)


class PipeClient(Client):
    """agent-request.exe on the pipe."""

    def __init__(self, bin_dir, name=PIPE):
        super().__init__(bin_dir)
        self.name = name

    def __call__(self, *args):
        return super().__call__("--pipe", self.name, *args)

    def start(self, *words):
        return super().start("--pipe", self.name, *words)

    def raw_bytes(self, request, *options):
        """(exit code, result, reply bytes) of one connection sending request."""
        code, out, err = self(*options, "raw", request.hex())
        words = dict(line.split(" ", 1) for line in out if " " in line)
        return code, int(words.get("result", "-1")), bytes.fromhex(words.get("reply", "").strip())


class StdioPipeConnection:
    """One connection to the pipe kept open by agent-request.exe --stdio:
    framed requests to its standard input, replies from its output."""

    def __init__(self, bin_dir, name=PIPE):
        self.proc = subprocess.Popen(["wine", os.path.join(bin_dir, "agent-request.exe"), "--pipe", name, "--stdio"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def request(self, payload):
        self.proc.stdin.write(struct.pack(">I", len(payload)) + payload)
        self.proc.stdin.flush()
        head = self.proc.stdout.read(4)
        check(len(head) == 4, "no reply on the pipe's stdio relay")
        return head + self.proc.stdout.read(struct.unpack(">I", head)[0])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class Agent:
    """The host serving the pipe, what it offered at the start, and the
    checks that it still offers the same on both channels."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.work = os.path.join(ctx.work_dir, "host")
        self.host = ctx.host("host", config_text=pipe_config(), database_text=database_text(self.work, ENTRIES))
        check_equal(self.host.state(), ("open", 1), "host state at the start")
        self.pid = host_pid(ctx)
        self.window = Client(ctx.bin_dir)
        self.pipe = PipeClient(ctx.bin_dir)
        self.hostile = Hostile(ctx.bin_dir)
        self.tmp = tempfile.mkdtemp(dir=self.work)
        self.data_path = os.path.join(self.work, "data.bin")
        with open(self.data_path, "wb") as f:
            f.write(SIGNED_DATA)
        self.keys = self.window.list()
        self.blobs = [k[0] for k in self.keys]
        self.rsa_blob = pub_blob(RSA_KEY)
        self.check_serving("warm-up")
        time.sleep(1.0)
        self.baseline = self.handle_count()

    def handle_count(self):
        return int(self.hostile("handles", self.pid)["handles"])

    def check_serving(self, what):
        check_equal(self.host.state(), ("open", 1), "%s: host state" % what)
        check_equal(self.pipe.list(), self.keys, "%s: keys listed on the pipe" % what)
        check_equal(self.window.list(), self.keys, "%s: keys listed on the Windows channel" % what)
        index = self.blobs.index(self.rsa_blob) + 1
        signature = base64.b64decode(self.pipe.ok("sign", index, windows_path(self.data_path))[0])
        _, ok = openssl_verifies(RSA_KEY, signature, SIGNED_DATA, self.tmp)
        check(ok, "%s: OpenSSL refuses the pipe's signature" % what)

    def check_recovered(self, what):
        self.check_serving(what)
        settle_handles(self, what)


def test_every_signature_kind(agent):
    """ssh-rsa, rsa-sha2-256, rsa-sha2-512 and ssh-dss over the pipe, each
    verified by OpenSSL."""
    cases = [(RSA_KEY, 0, "ssh-rsa"), (RSA_KEY, 2, "rsa-sha2-256"), (RSA_KEY, 4, "rsa-sha2-512"),
             (DSA_KEY, 0, "ssh-dss")]
    for base, flags, algorithm in cases:
        code, result, reply = agent.pipe.raw_bytes(sign_request(pub_blob(base), SIGNED_DATA, flags))
        check_equal((code, result), (0, 1), "%s: answered" % algorithm)
        got, ok = openssl_verifies(base, signature_of(reply), SIGNED_DATA, agent.tmp)
        check_equal(got, algorithm, "signature algorithm")
        check(ok, "OpenSSL refuses the %s signature" % algorithm)
    agent.check_recovered("after the signatures")


def test_go_ssh_agent_client(agent):
    """Go's golang.org/x/crypto/ssh/agent on the pipe (os.OpenFile): it lists
    the database's keys and verifies a signature of every kind itself."""
    exe = os.path.join(agent.ctx.bin_dir, "pipe_agent_client.exe")
    check(os.path.exists(exe), "pipe_agent_client.exe not built (scripts/setup installs golang-go)")
    done = subprocess.run(["wine", exe, "\\\\.\\pipe\\" + PIPE, SIGNED_DATA.decode("latin-1")[:-2]],
                          capture_output=True, text=True, timeout=120)
    check_equal(done.returncode, 0, "Go client (%s)" % done.stderr.strip())
    lines = done.stdout.replace("\r\n", "\n").splitlines()
    listed = sorted(line.split(" ", 2)[1] for line in lines if line.startswith("key "))
    check_equal(listed, ["ssh-dss", "ssh-rsa"], "key types the Go client lists")
    verified = sorted(line.split(" ", 2)[1] for line in lines if line.startswith("verified "))
    check_equal(verified, ["rsa-sha2-256", "rsa-sha2-512", "ssh-dss", "ssh-rsa"], "signatures Go verified")
    agent.check_recovered("after the Go client")


def test_go_ssh_agent_client_with_certificates(ctx):
    """Certified PPK attachments on the pipe, to Go's ssh/agent: it lists
    each certificate (its key id as Go reads it) and its key, and verifies
    the signatures of both identities, an RSA certificate's with every
    RSA signature kind, a certificate's with the key it certifies."""
    name = PIPE + "-certs"
    entries = [("Ed25519", None, "ed25519-cert.ppk", "../certs/ed25519-user-cert.ppk", "loaded"),
               ("Rsa", None, "rsa-cert.ppk", "../certs/rsa2048-user-cert.ppk", "loaded")]
    work = os.path.join(ctx.work_dir, "certs")
    h = ctx.host("certs", config_text=pipe_config(name), database_text=database_text(work, entries))
    check_equal(h.state(), ("open", 1), "host state")
    exe = os.path.join(ctx.bin_dir, "pipe_agent_client.exe")
    check(os.path.exists(exe), "pipe_agent_client.exe not built (scripts/setup installs golang-go)")
    done = subprocess.run(["wine", exe, "\\\\.\\pipe\\" + name, SIGNED_DATA.decode("latin-1")[:-2]],
                          capture_output=True, text=True, timeout=120)
    check_equal(done.returncode, 0, "Go client (%s)" % done.stderr.strip())
    lines = done.stdout.replace("\r\n", "\n").splitlines()
    listed = sorted(line[len("key "):] for line in lines if line.startswith("key "))
    check_equal(listed, ["ssh-ed25519 ed25519.ppk comment",
                         "ssh-ed25519-cert-v01@openssh.com ed25519.ppk comment cert ed25519 user",
                         "ssh-rsa rsa2048.ppk comment",
                         "ssh-rsa-cert-v01@openssh.com rsa2048.ppk comment cert rsa user"], "identities Go lists")
    verified = sorted(" ".join(line.split(" ")[1:3]) for line in lines if line.startswith("verified "))
    check_equal(verified, sorted(["ssh-ed25519 ssh-ed25519", "ssh-ed25519 ssh-ed25519-cert-v01@openssh.com"] +
                                 ["%s %s" % (f, t) for f in ("ssh-rsa", "rsa-sha2-256", "rsa-sha2-512")
                                  for t in ("ssh-rsa", "ssh-rsa-cert-v01@openssh.com")]),
                "signatures Go verified (format, identity)")
    h.quit()


def test_split_and_pipelined(agent):
    listing = agent.pipe.raw_bytes(LIST)[2]
    sign = sign_request(agent.rsa_blob, SIGNED_DATA)
    # Split: the length field itself in pieces, 3 bytes a write.
    code, result, reply = agent.pipe.raw_bytes(LIST + sign, "--split", 3)
    check_equal((code, result), (0, 1), "split requests answered")
    check_equal(reply[:len(listing)], listing, "split: the list reply first")
    _, ok = openssl_verifies(RSA_KEY, signature_of(reply[len(listing):]), SIGNED_DATA, agent.tmp)
    check(ok, "split: OpenSSL refuses the signature")
    # Pipelined: ten requests in one write, ten replies in order.
    code, result, reply = agent.pipe.raw_bytes(LIST * 5 + frame(bytes([1])) + LIST * 4)
    check_equal((code, result), (0, 1), "pipelined requests answered")
    check_equal(reply[:5 * len(listing)], listing * 5, "pipelined: five lists")
    agent.check_recovered("after split and pipelined requests")


def test_over_long_length(agent):
    for declared in (256 * 1024 - 3, 0xFFFFFFFF):
        request = declared.to_bytes(4, "big") + bytes([11])
        code, result, reply = agent.pipe.raw_bytes(request)
        check_equal((result, reply), (0, b""), "declared %d: closed without a reply" % declared)
    # The longest length is still taken (and refused by the agent: no such type).
    code, result, reply = agent.pipe.raw_bytes((8188).to_bytes(4, "big") + bytes([200]) + bytes(8187))
    check_equal((code, result, reply), (0, 1, FAILURE), "declared 8188: the failure reply")
    # Longer ones too (the pipe's bound is 256 KiB, as OpenSSH's).
    code, result, reply = agent.pipe.raw_bytes((12000).to_bytes(4, "big") + bytes([200]) + bytes(11999))
    check_equal((code, result, reply), (0, 1, FAILURE), "declared 12000: the failure reply")
    agent.check_recovered("after over-long lengths")


def test_clients_that_never_read(agent):
    # Each writes 200 list requests and hangs up after 4 s without reading.
    procs = [agent.pipe.start("--stall", "4000", "raw", (LIST * 200).hex()) for _ in range(3)]
    time.sleep(1.0)
    agent.check_serving("while clients do not read")
    for proc in procs:
        proc.communicate(timeout=60)
        check_equal(proc.returncode, 0, "stalled client")
    agent.check_recovered("after clients that never read")


def test_twenty_clients_at_once(agent):
    procs = [agent.pipe.start("list") for _ in range(20)]
    for proc in procs:
        out, err = proc.communicate(timeout=120)
        check_equal(proc.returncode, 0, "one of 20 clients (%s)" % err.strip())
        check_equal(len(out.splitlines()), len(agent.keys), "keys listed by one of 20 clients")
    agent.check_recovered("after 20 clients at once")


def thread_cpu(pid):
    """{Linux thread id: CPU seconds} of the Wine process pid's threads."""
    ticks = os.sysconf("SC_CLK_TCK")
    times = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # the thread ended meanwhile
        times[tid] = (int(fields[11]) + int(fields[12])) / ticks
    return times


def memory_mb(pid):
    """The resident memory of the Wine process pid, in MB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no VmRSS for process %d" % pid)


class MemoryPeak:
    """The highest resident memory of process pid while the with block
    runs, looked at four times a second."""

    def __init__(self, pid):
        self.pid = pid
        self.start = self.peak = memory_mb(pid)
        self.done = threading.Event()

    def watch(self):
        while not self.done.wait(0.25):
            self.peak = max(self.peak, memory_mb(self.pid))

    def __enter__(self):
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.peak = max(self.peak, memory_mb(self.pid))


def test_hang_up_flood(agent):
    """Ten threads connect, write a signature request and hang up at once,
    in a loop, for 8 s. Meanwhile a new pipe client is answered within a
    few seconds; the host's memory stays near its baseline and its handles
    come back to theirs; and the agent thread signs for few of the clients
    that have gone: its CPU time during the flood, counted in signatures,
    stays far below what signing for every one of them would take."""
    pid = agent.host.proc.pid
    sign = sign_request(agent.rsa_blob, SIGNED_DATA)
    # The agent thread is the one whose time goes into signatures.
    before = thread_cpu(pid)
    got = agent.hostile("pipe-repeat", PIPE, 40, sign.hex())
    check_equal(got["same"], "40", "signatures of the live client before the flood")
    after = thread_cpu(pid)
    worked = sorted((after[t] - before.get(t, 0.0), t) for t in after)
    per_signature, agent_thread = worked[-1][0] / 40, worked[-1][1]
    check(per_signature > 0, "no CPU time seen for 40 signatures")
    memory_before = memory_mb(pid)
    seconds = 8.0
    cpu_before = thread_cpu(pid).get(agent_thread, 0.0)
    flood = agent.hostile.start("pipe-flood", PIPE, 10, int(seconds * 1000), 0, sign.hex())
    with MemoryPeak(pid) as memory:
        time.sleep(1.0)
        took = []
        while flood.poll() is None and len(took) < 5:
            got = agent.hostile("pipe-repeat", PIPE, 2, sign.hex())
            check_equal(got["same"], "2", "signatures of a live client during the flood")
            took.append(int(got["took"]))
            time.sleep(0.5)
        flooded = Hostile.finish(flood, timeout=120)
    cpu_during = thread_cpu(pid).get(agent_thread, 0.0) - cpu_before
    memory_peak = memory.peak
    connections = int(flooded["connections"])
    # What signing for every client of the flood would have cost, at most the
    # whole flood.
    signing_all = min(connections * per_signature, seconds)
    print("flood: %d connections (%s busy, %s failed), live client answered in %s ms, memory %.0f -> %.0f MB, "
          "agent thread %.2f s (a signature %.1f ms; all of them: %.2f s)"
          % (connections, flooded["busy"], flooded["failed"], took, memory_before, memory_peak, cpu_during,
             per_signature * 1000, signing_all))
    check(len(took) >= 3, "the live client ran %d times during the flood" % len(took))
    check(connections >= 200, "the flood made only %d connections" % connections)
    check(max(took) < 5000, "a live client waited %d ms during the flood" % max(took))
    check(memory_peak - memory_before < 100, "memory grew from %.0f to %.0f MB" % (memory_before, memory_peak))
    check(cpu_during < 0.25 * signing_all,
          "the agent thread worked %.2f s during the flood: signing for every client would take %.2f s"
          % (cpu_during, signing_all))
    agent.check_recovered("after the hang-up flood")
    check(memory_mb(pid) - memory_before < 100, "memory after the flood")


def test_burst_of_200_at_once(agent):
    """200 clients connect at the same moment (threads let go together),
    none waiting for a busy pipe: the idle agent has an instance waiting for
    every one of them, and answers each."""
    got = agent.hostile("pipe-burst", PIPE, 200, LIST.hex())
    check_equal((got["connected"], got["busy"], got["refused"], got["answered"]), ("200", "0", "0", "200"),
                "connected, busy, refused, answered of 200 at once")
    agent.check_recovered("after a burst of 200")


def no_agent_text(name):
    return ("agent-request: no agent serves \\\\.\\pipe\\%s: to serve it from KeePass, tick \"Enable Windows "
            "OpenSSH agent (named pipe)\" in Keyferry's settings, with \"Pipe name\" %s, and have \"Enable "
            "Keyferry\" checked in its menu" % (name, name))


def test_message_when_no_agent_serves(agent):
    """agent-request.exe --pipe on a name nobody serves says so, and what
    to switch on, rather than a bare error number."""
    name = PIPE + "-nobody"
    code, out, err = PipeClient(agent.ctx.bin_dir, name)("list")
    check_equal((code, out), (1, []), "exit code and output with no agent on the pipe")
    check_equal(err.strip(), no_agent_text(name), "the message with no agent on the pipe")


def test_agent_off_and_on(agent):
    proc = agent.pipe.start("--stall", "6000", "raw", LIST.hex())
    time.sleep(1.0)
    agent.host.ok("menu 2")  # off: the pipe goes, the open connection ends
    check_equal(agent.host.state(), ("open", 0), "state after switching off")
    code, _, err = agent.pipe("list")
    check(code != 0, "the pipe still answers with the agent off")
    check_equal(err.strip(), no_agent_text(PIPE), "the message with the agent off")
    agent.host.ok("menu 2")
    check_equal(agent.host.state(), ("open", 1), "state after switching on")
    proc.communicate(timeout=60)
    agent.check_recovered("after the agent off and on")


def test_host_quits_with_connections_open(agent):
    """The last test: the host quits while clients hold connections, one
    of them with a request unanswered, and ends with exit code 0."""
    procs = [agent.pipe.start("--stall", "8000", "raw", LIST.hex()) for _ in range(3)]
    procs.append(agent.pipe.start("--stall", "8000", "raw", LIST[:3].hex()))
    time.sleep(1.5)
    agent.host.quit()
    for proc in procs:
        proc.communicate(timeout=60)


# --- hosts of their own -------------------------------------------------------------

def test_locked_workspace(ctx):
    """A request while the workspace is locked waits for the balloon, which
    names the requesting program; new clients connect meanwhile; the click
    and the unlock answer it; a balloon that times out gets the failure
    reply."""
    name = PIPE + "-locked"
    work = os.path.join(ctx.work_dir, "locked")
    config = "Keyferry_PipeEnable=1\nKeyferry_PipeName=%s\nKeyferry_BalloonReq=1\nKeyferry_BalloonInfo=1\n" % name
    h = ctx.host("locked", config_text=config, database_text=database_text(work, ENTRIES), locked=True)
    check_equal(h.state(), ("locked", 1), "started locked")
    client = PipeClient(ctx.bin_dir, name)
    proc = client.start("list")
    text = "[openssh] %s requested SSH pubkey authentication\nClick here to unlock workspace..." % program_path(ctx)
    ctx.ui.balloon(text, 30000)
    check(waiting(proc), "the request did not wait for the balloon")
    # The pipe's own thread still takes new clients.
    for _ in range(3):
        code, _, err = client("--stall", "200", "raw", LIST.hex())
        check_equal(code, 0, "a new client while a request waits (%s)" % err.strip())
    h.ok("unlock-answer yes")
    h.ok("balloon-click")
    out, err = proc.communicate(timeout=60)
    check_equal(proc.returncode, 0, "list after unlocking (%s)" % err.strip())
    listed = sorted(base64.b64decode(line.split(" ", 1)[0]) for line in out.splitlines())
    expected = sorted(pub_blob(e[3].rsplit(".", 1)[0]) for e in ENTRIES[:2])
    check_equal(listed, expected, "keys after unlocking")
    check_equal(h.state(), ("open", 1), "state after unlocking")
    h.ok("lock")
    check_equal(h.state(), ("locked", 1), "locked again")
    proc = client.start("raw", LIST.hex())
    ctx.ui.balloon(None, 30000)
    check(waiting(proc), "the request did not wait for the balloon")
    h.ok("balloon-timeout")
    out, _ = proc.communicate(timeout=90)
    check("result 1" in out and "reply %s" % FAILURE.hex() in out, "time-out: not the failure reply: %r" % out)
    h.quit()


def test_flood_while_a_request_waits_for_the_user(ctx):
    """While a request waits for the user (the locked workspace's balloon,
    the agent thread held), ten threads connect, ask and hang up 20 ms
    later, in a loop, for 4 s: the requests handed to the agent thread are
    bounded and the others dropped as their clients go, so the
    host's handles and memory stay near what they were; once the user
    unlocks, the waiting client is answered and the rest of the flood is
    dropped undone."""
    name = PIPE + "-waiting"
    work = os.path.join(ctx.work_dir, "waiting")
    config = "Keyferry_PipeEnable=1\nKeyferry_PipeName=%s\nKeyferry_BalloonReq=1\nKeyferry_BalloonInfo=0\n" % name
    h = ctx.host("waiting", config_text=config, database_text=database_text(work, ENTRIES), locked=True)
    check_equal(h.state(), ("locked", 1), "started locked")
    pid, hostile = host_pid(ctx), Hostile(ctx.bin_dir)
    client = PipeClient(ctx.bin_dir, name)
    proc = client.start("list")
    ctx.ui.balloon(None, 30000)
    check(waiting(proc), "the request did not wait for the balloon")
    time.sleep(1.0)
    handles_before = int(hostile("handles", pid)["handles"])
    with MemoryPeak(h.proc.pid) as memory:
        flooded = hostile("pipe-flood", name, 10, 4000, 20, LIST.hex(), timeout=120)
        handles_after = int(hostile("handles", pid)["handles"])
    connections = int(flooded["connections"])
    print("flood while waiting: %d connections (%s busy), handles %d -> %d, memory %.0f -> %.0f MB"
          % (connections, flooded["busy"], handles_before, handles_after, memory.start, memory.peak))
    check(connections >= 200, "the flood made only %d connections" % connections)
    check(handles_after - handles_before < 100, "handles grew from %d to %d" % (handles_before, handles_after))
    check(memory.peak - memory.start < 50, "memory grew from %.0f to %.0f MB" % (memory.start, memory.peak))
    check(waiting(proc), "the request no longer waits for the balloon")
    h.ok("unlock-answer yes")
    h.ok("balloon-click")
    out, err = proc.communicate(timeout=60)
    check_equal(proc.returncode, 0, "list after unlocking (%s)" % err.strip())
    check_equal(len(out.splitlines()), 2, "keys listed after unlocking")
    check_equal(len(client.list()), 2, "keys listed by a new client")
    h.quit()


def test_name_taken_by_another_process(ctx):
    """Another program serves the name: a box says so, the Windows channel
    still answers; once the name is free, switching the agent off and on
    serves the pipe."""
    name = PIPE + "-taken"
    holder = subprocess.Popen(["wine", os.path.join(ctx.bin_dir, "hostile_client.exe"), "hold-pipe", name],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        check_equal(holder.stdout.readline().strip(), "holding", "the other program on the name")
        work = os.path.join(ctx.work_dir, "taken")
        h = ctx.host("taken", config_text=pipe_config(name), database_text=database_text(work, ENTRIES))
        box, text = ctx.ui.message_box(CAPTION, 20000)
        check("\\\\.\\pipe\\%s is already served by another program" % name in text, "box text: %r" % text)
        check("\"OpenSSH Authentication Agent\" service" in text, "box text: %r" % text)
        ctx.ui.click(box, 1)
        ctx.ui.gone(box)
        check_equal(h.state(), ("open", 1), "the agent runs without the pipe")
        window = Client(ctx.bin_dir)
        keys = window.list()
        check_equal(len(keys), 2, "keys on the Windows channel")
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    h.ok("menu 2")
    h.ok("menu 2")
    check_equal(PipeClient(ctx.bin_dir, name).list(), keys, "keys on the pipe once the name is free")
    h.quit()


def test_balloon_names_a_certificate_on_the_pipe(ctx):
    """A signature through a certificate on the pipe: the information
    balloon names it with its key id."""
    name = PIPE + "-certballoon"
    entries = [("Ed25519", None, "ed25519-cert.ppk", "../certs/ed25519-user-cert.ppk", "loaded")]
    work = os.path.join(ctx.work_dir, "certballoon")
    h = ctx.host("certballoon", config_text=pipe_config(name).replace("Keyferry_BalloonInfo=0", "Keyferry_BalloonInfo=1"),
                 database_text=database_text(work, entries))
    check_equal(h.state(), ("open", 1), "host state")
    pipe = PipeClient(ctx.bin_dir, name)
    keys = pipe.list()
    data_path = os.path.join(work, "data.bin")
    with open(data_path, "wb") as f:
        f.write(SIGNED_DATA)
    certificate = base64.b64decode(fixture_text("../certs/ed25519-user-cert.pub").split()[1])
    _, key_id, _, _ = certificate_listing("ed25519-user")
    pipe.ok("sign", [k[0] for k in keys].index(certificate) + 1, windows_path(data_path))
    ctx.ui.balloon('Authenticating %s with SSH certificate "%s"...' % (program_path(ctx), key_id), 30000)
    h.quit()


def test_destination_constraints_per_connection(agent):
    """Every pipe connection keeps its own session bindings."""
    connections = []

    def open_connection():
        connections.append(StdioPipeConnection(agent.ctx.bin_dir))
        return connections[-1]

    try:
        check_connections_keep_bindings(open_connection, "pipe")
    finally:
        for c in connections:
            c.close()
    agent.check_recovered("after the destination checks")


HOST_TESTS = [
    test_go_ssh_agent_client_with_certificates,
    test_balloon_names_a_certificate_on_the_pipe,
    test_locked_workspace,
    test_flood_while_a_request_waits_for_the_user,
    test_name_taken_by_another_process,
]

TESTS = [
    test_every_signature_kind,
    test_go_ssh_agent_client,
    test_message_when_no_agent_serves,
    test_split_and_pipelined,
    test_over_long_length,
    test_clients_that_never_read,
    test_twenty_clients_at_once,
    test_hang_up_flood,
    test_burst_of_200_at_once,
    test_agent_off_and_on,
    test_destination_constraints_per_connection,
]

SUITE = Suite(HOST_TESTS, context=Context, ui=True, shared=("host with keys and the pipe", Agent), shared_tests=TESTS,
              finish=test_host_quits_with_connections_open)
