"""RSA-2048 signatures per second with 1, 4 and 16 clients signing at once,
keyferry-agent (its default worker threads, and --workers 1: the event
loop's one thread) against OpenSSH's ssh-agent holding the same key.

    concurrent_sign.py AGENT KEYDIR [SIGNATURES_PER_CLIENT [JSON_OUT]]

KEYDIR holds key-000.ppk and key-000 (the same RSA-2048 key as PPK and in
OpenSSH's format). Every client is a process of its own (so that Python's
own lock does not make the clients take turns), on its own connection; all
start together and each signs back to back. The rate is the signatures of
all clients over the time from the first start to the last end. Three
rounds per agent and client count, the agents alternating, the median.
Every signature is verified with the key's public numbers afterwards.

The goal printed: with 16 clients, keyferry-agent makes at least 2x
ssh-agent's signatures per second.
"""
import json
import multiprocessing
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import keyferry_e2e as e2e  # noqa: E402
from socket_compare import SshAgent, verify_rsa_sha256  # noqa: E402

CLIENT_COUNTS = (1, 4, 16)
ROUNDS = 3
GOAL = 2.0


def client(socket_path, blob, count, index, start_line, results):
    c = e2e.AgentClient(socket_path)
    start_line.wait()
    start = time.perf_counter()
    answers = []
    for i in range(count):
        payload = b"concurrent-%02d-%04d" % (index, i)
        answers.append((payload, c.sign(blob, payload, 2)))
    end = time.perf_counter()
    c.close()
    results.put((start, end, answers))


def rate(socket_path, blob, clients, per_client):
    start_line = multiprocessing.Barrier(clients)
    results = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(socket_path, blob, per_client, i, start_line, results))
             for i in range(clients)]
    for p in procs:
        p.start()
    got = [results.get(timeout=120) for _ in procs]
    for p in procs:
        p.join()
    first = min(g[0] for g in got)
    last = max(g[1] for g in got)
    for _, _, answers in got:
        for payload, sig in answers:
            if sig is None or not verify_rsa_sha256(blob, payload, sig):
                raise AssertionError("concurrent signing: a wrong answer")
    return clients * per_client / (last - first)


def main():
    agent, keydir = sys.argv[1:3]
    per_client = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    json_out = sys.argv[4] if len(sys.argv) > 4 else None
    e2e.AGENT = os.path.abspath(agent)
    multiprocessing.set_start_method("fork")
    work = tempfile.mkdtemp(prefix="kf-concurrent-bench-")
    ppk = os.path.join(keydir, "key-000.ppk")
    openssh = os.path.join(keydir, "key-000")
    names = ["keyferry-agent", "keyferry-agent --workers 1", "ssh-agent"]
    rates = {n: {k: [] for k in CLIENT_COUNTS} for n in names}
    try:
        agents = []
        for i, name in enumerate(names[:2]):
            sub = os.path.join(work, "ours%d" % i)
            os.mkdir(sub)
            extra = ["--workers", "1"] if "--workers" in name else []
            agents.append(e2e.Agent(sub, keys=[ppk], extra_args=extra))
        sub = os.path.join(work, "theirs")
        os.mkdir(sub)
        theirs = SshAgent(sub, [openssh])
        sockets = [a.socket for a in agents] + [theirs.socket]
        try:
            probe = e2e.AgentClient(sockets[0])
            blob = probe.ssh2_identities()[0][0]
            probe.close()
            for clients in CLIENT_COUNTS:
                for rnd in range(ROUNDS):
                    order = range(len(names)) if rnd % 2 == 0 else reversed(range(len(names)))
                    for which in order:
                        rates[names[which]][clients].append(rate(sockets[which], blob, clients, per_client))
        finally:
            for a in agents:
                a.stop()
            theirs.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    medians = {n: {k: statistics.median(v) for k, v in per.items()} for n, per in rates.items()}
    print("| RSA-2048 signatures per second | " + " | ".join("%d client%s" % (k, "" if k == 1 else "s")
                                                           for k in CLIENT_COUNTS) + " |")
    print("|---|" + "---:|" * len(CLIENT_COUNTS))
    for n in names:
        print("| %s | %s |" % (n, " | ".join("%.0f" % medians[n][k] for k in CLIENT_COUNTS)))
    for n in names[:2]:
        print("| %s / ssh-agent | %s |" % (n, " | ".join("%.2fx" % (medians[n][k] / medians["ssh-agent"][k])
                                                         for k in CLIENT_COUNTS)))
    print("(%d signatures per client, each client a process on its own connection, %d rounds per agent"
          " alternating, the median; %d workers by default on %d online CPUs; every signature verified)"
          % (per_client, ROUNDS, min(16, os.cpu_count() or 1), os.cpu_count() or 1))
    ratio = medians["keyferry-agent"][16] / medians["ssh-agent"][16]
    print()
    print("goal: 16 clients, keyferry-agent / ssh-agent signatures per second >= %.1fx: %.2fx, %s"
          % (GOAL, ratio, "met" if ratio >= GOAL else "missed"))
    if json_out:
        with open(json_out, "w") as f:
            json.dump(medians, f, indent=1)


if __name__ == "__main__":
    main()
