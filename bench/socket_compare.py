#!/usr/bin/env python3
"""keyferry-agent against OpenSSH's ssh-agent holding the same keys, through
their Unix sockets.

    socket_compare.py [--alternate] AGENT KEYDIR FIXTURES [REQUESTS [JSON_OUT]]

KEYDIR holds key-NNN.ppk (PPK version 2, no passphrase) and key-NNN (the same
key in OpenSSH's format, converted with puttygen). One client of ours holds
one connection to each agent. The agents take turns in rounds: each round
sends a block of requests to one agent, then a block to the other, the
order flipping every round; the first requests of every block are a warm-up
and not timed. Every signature is verified here, with the key's public
numbers, so that a fast wrong answer cannot pass.

Why blocks: an agent that waits while the other works goes idle, and on
this kind of machine (a VM guest) the next request to it then pays for the
wake-up of its process and CPU and for cold caches. Alternating request by
request (--alternate, the old method) makes the quicker agent wait for the
slower one's whole request every time, and its per-request time then says
as much about the idle gap and the machine's load as about the agent: one
run saw ssh-agent at 1.3 ms, another at 2.05 ms. Within a block each agent
answers back to back, as for a client that signs repeatedly; the rounds
spread drifts in load and frequency over both agents alike.

After the back-to-back rows, the same signatures each sent after the
client has left both agents idle for IDLE_MS (alternating agents, as a
user's occasional ssh command does), and the RSA-2048 signatures per
second of 16 clients signing at once, each on its own connection (three
rounds per agent, alternating; the median).

KEYDIR may also hold dsa2048.ppk and dsa2048 (a DSA-2048 key in both
forms), which then join the second phase.

Prints one table row per request kind: each agent's median microseconds
per request with the 10th to 90th percentile, and the ratio of the medians
with the 10th to 90th percentile of the per-round ratios. With JSON_OUT,
also writes request label -> [keyferry median, ssh-agent median, keyferry
p10, keyferry p90, ssh-agent p10, ssh-agent p90] (microseconds).
"""
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import keyferry_e2e as e2e  # noqa: E402

SHA256_PREFIX = bytes.fromhex("3031300d060960864801650304020105000420")


def verify_rsa_sha256(blob, data, signature):
    r = e2e.Reader(blob)
    if r.string() != b"ssh-rsa":
        return False
    e = int.from_bytes(r.string(), "big")
    n = int.from_bytes(r.string(), "big")
    s_reader = e2e.Reader(signature)
    if s_reader.string() != b"rsa-sha2-256":
        return False
    s = int.from_bytes(s_reader.string(), "big")
    k = (n.bit_length() + 7) // 8
    digest = SHA256_PREFIX + hashlib.sha256(data).digest()
    expect = b"\x00\x01" + b"\xff" * (k - 3 - len(digest)) + b"\x00" + digest
    return s < n and pow(s, e, n).to_bytes(k, "big") == expect


def verify_ed25519(blob, data, signature):
    """RFC 8032 verification by python3-cryptography (OpenSSL underneath)."""
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    r = e2e.Reader(blob)
    if r.string() != b"ssh-ed25519":
        return False
    point = r.string()
    s_reader = e2e.Reader(signature)
    if s_reader.string() != b"ssh-ed25519":
        return False
    try:
        Ed25519PublicKey.from_public_bytes(point).verify(s_reader.string(), data)
        return True
    except InvalidSignature:
        return False


def verify_dss(blob, data, signature):
    r = e2e.Reader(blob)
    if r.string() != b"ssh-dss":
        return False
    p, q, g, y = (int.from_bytes(r.string(), "big") for _ in range(4))
    s_reader = e2e.Reader(signature)
    if s_reader.string() != b"ssh-dss":
        return False
    rs = s_reader.string()
    if len(rs) != 40:
        return False
    rr, ss = int.from_bytes(rs[:20], "big"), int.from_bytes(rs[20:], "big")
    if not (0 < rr < q and 0 < ss < q):
        return False
    w = pow(ss, -1, q)
    h = int.from_bytes(hashlib.sha1(data).digest(), "big")
    v = pow(g, h * w % q, p) * pow(y, rr * w % q, p) % p % q
    return v == rr


class SshAgent:
    """OpenSSH's ssh-agent in the foreground on its own socket."""

    def __init__(self, workdir, keys):
        self.socket = os.path.join(workdir, "ssh-agent.sock")
        self.proc = subprocess.Popen(["ssh-agent", "-D", "-a", self.socket],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + e2e.BOUND
        while not os.path.exists(self.socket):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("ssh-agent did not start")
            time.sleep(0.02)
        env = dict(os.environ, SSH_AUTH_SOCK=self.socket)
        env.pop("DISPLAY", None)
        env.pop("SSH_ASKPASS", None)
        for key in keys:
            e2e.run(["ssh-add", "-q", key], env=env)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=e2e.BOUND)


BLOCK = 10   # timed requests per agent per round
WARMUP = 2   # untimed requests at the start of every block
IDLE_MS = 50  # the pause before each request of the after-idle rows
CONCURRENT_CLIENTS = 16
CONCURRENT_LABEL = "16 clients at once, RSA-2048 sign (signatures per second)"


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def summary(times):
    return statistics.median(times), percentile(times, 0.1), percentile(times, 0.9)


def print_table(first_column, rows, out, per_round=False):
    """rows (label, [our times, ssh-agent's], per-round ratios) as a table of
    medians and p10-p90, a column of the per-round ratios' p10-p90 with
    per_round; each row's figures also go into out by label (the JSON)."""
    print("| %s | keyferry-agent (us) | p10-p90 | ssh-agent (us) | p10-p90 | ratio |%s" %
          (first_column, " per-round p10-p90 |" if per_round else ""))
    print("|---|---:|---:|---:|---:|---:|" + ("---:|" if per_round else ""))
    for label, times, ratios in rows:
        (a, a10, a90), (b, b10, b90) = summary(times[0]), summary(times[1])
        line = "| %s | %.1f | %.0f-%.0f | %.1f | %.0f-%.0f | %.2fx |" % (label, a, a10, a90, b, b10, b90, a / b)
        if per_round:
            spread = "%.2f-%.2f" % (percentile(ratios, 0.1), percentile(ratios, 0.9)) if ratios else ""
            line += " %s |" % spread
        print(line)
        out[label] = [a, b, a10, a90, b10, b90]


def measure(name, clients, request, check, requests, alternate=False):
    """Times `requests` requests per client; returns per-client lists of
    microseconds and the per-round ratios of client 0's median to client
    1's."""
    times = [[] for _ in clients]
    ratios = []

    def one(c, i):
        payload = b"session-%06d-" % i + bytes([c]) * 32
        start = time.perf_counter_ns()
        answer = request(clients[c], payload)
        elapsed = time.perf_counter_ns() - start
        if not check(answer, payload):
            raise AssertionError("%s: agent %d gave a wrong answer" % (name, c))
        return elapsed / 1000.0

    if alternate:
        for i in range(requests):
            order = range(len(clients)) if i % 2 == 0 else reversed(range(len(clients)))
            for c in order:
                times[c].append(one(c, i))
        return times, ratios
    serial = 0
    for rnd in range((requests + BLOCK - 1) // BLOCK):
        order = range(len(clients)) if rnd % 2 == 0 else reversed(range(len(clients)))
        block = [[] for _ in clients]
        for c in order:
            for _ in range(WARMUP):
                one(c, serial)
                serial += 1
            for _ in range(min(BLOCK, requests - rnd * BLOCK)):
                block[c].append(one(c, serial))
                serial += 1
        for c, t in enumerate(block):
            times[c].extend(t)
        ratios.append(statistics.median(block[0]) / statistics.median(block[1]))
    return times, ratios


def measure_after_idle(name, clients, request, check, requests):
    """Times `requests` requests per client, each after IDLE_MS with both
    agents idle, alternating the agents; per-client microseconds."""
    times = [[] for _ in clients]
    for i in range(requests):
        order = range(len(clients)) if i % 2 == 0 else reversed(range(len(clients)))
        for c in order:
            time.sleep(IDLE_MS / 1000.0)
            payload = b"idle-%06d-" % i + bytes([c]) * 32
            start = time.perf_counter_ns()
            answer = request(clients[c], payload)
            elapsed = time.perf_counter_ns() - start
            if not check(answer, payload):
                raise AssertionError("%s: agent %d gave a wrong answer" % (name, c))
            times[c].append(elapsed / 1000.0)
    return times


def signatures_per_second(socket_path, blob, verify, per_client):
    """CONCURRENT_CLIENTS clients on their own connections, each signing
    per_client times back to back, all started together; every signature
    is verified afterwards."""
    clients = [e2e.AgentClient(socket_path) for _ in range(CONCURRENT_CLIENTS)]
    answers = [[] for _ in clients]
    start_line = threading.Barrier(len(clients) + 1)

    def run(c):
        start_line.wait()
        for i in range(per_client):
            payload = b"concurrent-%02d-%04d" % (c, i)
            answers[c].append((payload, clients[c].sign(blob, payload, 2)))

    threads = [threading.Thread(target=run, args=(c,)) for c in range(len(clients))]
    for t in threads:
        t.start()
    start_line.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    for c in clients:
        c.close()
    for per in answers:
        for payload, sig in per:
            if sig is None or not verify(blob, payload, sig):
                raise AssertionError("concurrent signing: a wrong answer")
    return len(clients) * per_client / elapsed


def main():
    args = sys.argv[1:]
    alternate = bool(args) and args[0] == "--alternate"
    if alternate:
        args = args[1:]
    agent, keydir, fixtures = args[0:3]
    e2e.AGENT = os.path.abspath(agent)
    requests = int(args[3]) if len(args) > 3 else 250
    json_out = args[4] if len(args) > 4 else None
    rows = []
    work = tempfile.mkdtemp(prefix="kf-socket-bench-")
    try:
        # Phase 1: 27 RSA-2048 keys (as many as the 8192 bytes of a Windows
        # channel's reply hold: each entry takes 294), so the rows compare
        # with those before; many_keys_compare.py has the larger lists.
        # Phase 2: RSA-4096, DSA-1024 and Ed25519 from the fixtures.
        conv = os.path.join(work, "conv")
        os.mkdir(conv)
        phase2 = []
        for name in ("rsa4096", "dsa1024", "ed25519"):
            ppk = os.path.join(fixtures, name + ".ppk")
            out = os.path.join(conv, name)
            e2e.run(["puttygen", ppk, "-O", "private-openssh", "-o", out])
            phase2.append((ppk, out))
        dsa2048 = os.path.join(keydir, "dsa2048")
        if os.path.exists(dsa2048 + ".ppk") and os.path.exists(dsa2048):
            phase2.append((dsa2048 + ".ppk", dsa2048))
        idle_rows = []
        concurrent = None
        phase1 = [(os.path.join(keydir, "key-%03d.ppk" % i), os.path.join(keydir, "key-%03d" % i))
                  for i in range(27)]

        for phase, keys in ((1, phase1), (2, phase2)):
            sub = os.path.join(work, "phase%d" % phase)
            os.mkdir(sub)
            ours = e2e.Agent(sub, keys=[k[0] for k in keys])
            theirs = SshAgent(sub, [k[1] for k in keys])
            clients = [e2e.AgentClient(ours.socket), e2e.AgentClient(theirs.socket)]
            try:
                lists = [c.ssh2_identities() for c in clients]
                blobs = [set(b for b, _ in keylist) for keylist in lists]
                if blobs[0] != blobs[1] or len(blobs[0]) != len(keys):
                    raise AssertionError("the agents do not hold the same keys")
                by_kind = {}
                for blob, _ in lists[0]:
                    kind = e2e.Reader(blob).string().decode()
                    bits = None
                    if kind == "ssh-rsa":
                        r = e2e.Reader(blob)
                        r.string()
                        r.string()
                        bits = int.from_bytes(r.string(), "big").bit_length()
                    elif kind == "ssh-dss":
                        r = e2e.Reader(blob)
                        r.string()
                        bits = int.from_bytes(r.string(), "big").bit_length()
                    by_kind.setdefault((kind, bits), blob)

                if phase == 1:
                    expected = len(lists[0])
                    rows.append(("identity list (%d RSA-2048)" % expected,) + measure(
                        "list", clients, lambda c, _: c.ssh2_identities(),
                        lambda answer, _: len(answer) == expected, requests, alternate))
                targets = []
                for (kind, bits), blob in sorted(by_kind.items(), key=lambda kv: str(kv[0])):
                    if kind == "ssh-rsa":
                        targets.append(("RSA-%d sign (rsa-sha2-256)" % bits, blob, 2, verify_rsa_sha256))
                    elif kind == "ssh-ed25519":
                        targets.append(("Ed25519 sign", blob, 0, verify_ed25519))
                    else:
                        targets.append(("DSA-%d sign" % bits, blob, 0, verify_dss))
                for label, blob, flags, verify in targets:
                    rows.append((label,) + measure(
                        label, clients,
                        lambda c, data, blob=blob, flags=flags: c.sign(blob, data, flags),
                        lambda sig, data, blob=blob, verify=verify: sig is not None and verify(blob, data, sig),
                        requests, alternate))
                for label, blob, flags, verify in targets:
                    if label.startswith("Ed25519"):
                        continue
                    idle_rows.append((label + " after %d ms idle" % IDLE_MS, measure_after_idle(
                        label, clients,
                        lambda c, data, blob=blob, flags=flags: c.sign(blob, data, flags),
                        lambda sig, data, blob=blob, verify=verify: sig is not None and verify(blob, data, sig),
                        max(10, requests // 6)), []))
                if phase == 1:
                    rsa = [t for t in targets if t[0].startswith("RSA-2048")][0]
                    rates = [[], []]
                    for rnd in range(3):
                        for which in ((0, 1) if rnd % 2 == 0 else (1, 0)):
                            sock = ours.socket if which == 0 else theirs.socket
                            rates[which].append(signatures_per_second(sock, rsa[1], rsa[3],
                                                                      max(5, requests // 10)))
                    concurrent = [statistics.median(rates[0]), statistics.median(rates[1])]
            finally:
                for c in clients:
                    c.close()
                ours.stop()
                theirs.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    out = {}
    print_table("request", rows, out, per_round=True)
    if alternate:
        print("(%d requests per agent and kind, alternating request by request; medians; every signature verified)"
              % requests)
    else:
        print("(%d requests per agent and kind in rounds of %d back to back after %d untimed, the order flipping"
              " every round; medians; every signature verified)" % (requests, BLOCK, WARMUP))
    print()
    print_table("request after %d ms idle" % IDLE_MS, idle_rows, out)
    print("(%d requests per agent and kind, each after %d ms with both agents idle, alternating; medians)"
          % (max(10, requests // 6), IDLE_MS))
    if concurrent:
        print()
        print("| %d clients at once, RSA-2048 sign | keyferry-agent | ssh-agent | keyferry / ssh-agent |"
              % CONCURRENT_CLIENTS)
        print("|---|---:|---:|---:|")
        print("| signatures per second | %.0f | %.0f | %.2fx |" % (concurrent[0], concurrent[1],
                                                             concurrent[0] / concurrent[1]))
        print("(%d signatures per client, three rounds per agent alternating, the median; every signature"
              " verified)" % max(5, requests // 10))
        out[CONCURRENT_LABEL] = concurrent
    if json_out:
        with open(json_out, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
