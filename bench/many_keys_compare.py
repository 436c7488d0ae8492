#!/usr/bin/env python3
"""Lists and signatures with many keys: keyferry-agent against OpenSSH's
ssh-agent holding the same 1, 100 and 1000 keys, through their Unix
sockets.

    many_keys_compare.py AGENT [REQUESTS [JSON_OUT]]

The keys come from tests/e2e/many_keys.py (Ed25519 keys from ssh-keygen,
RSA-2048 keys from a pool of primes): keyferry-agent reads them as --key
PPK files, ssh-agent gets them through ssh-add. For each count: the
identity list, an Ed25519 signature with the last key of the list (the
deepest lookup) and an RSA-2048 signature (rsa-sha2-256) with the last RSA
key, timed as bench/socket_compare.py times its rows (blocks of requests
back to back, the agents taking turns, the order flipping every round; the
medians). Every list is checked to hold every key, every signature is
verified. The keys are half Ed25519, half RSA-2048 (1000 RSA-2048 keys
alone would not fit one reply of 256 KiB, OpenSSH's bound on a reply): the
list of 1000 takes 183 KiB.
"""
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import keyferry_e2e as e2e  # noqa: E402
import many_keys  # noqa: E402
from socket_compare import SshAgent, measure, print_table, verify_ed25519, verify_rsa_sha256  # noqa: E402

# (Ed25519 keys, RSA-2048 keys) held at once: 2, 100 and 1000 keys.
COUNTS = ((1, 1), (50, 50), (500, 500))


def main():
    args = sys.argv[1:]
    e2e.AGENT = os.path.abspath(args[0])
    requests = int(args[1]) if len(args) > 1 else 250
    json_out = args[2] if len(args) > 2 else None
    work = tempfile.mkdtemp(prefix="kf-many-keys-")
    rows = []
    try:
        ed_all = many_keys.make_keys("ed25519", max(c[0] for c in COUNTS), work, prefix="ed")
        rsa_all = many_keys.make_keys("rsa2048", max(c[1] for c in COUNTS), work, prefix="rsa")
        for ed_count, rsa_count in COUNTS:
            keys = ed_all[:ed_count] + rsa_all[:rsa_count]
            sub = os.path.join(work, "n%d" % ed_count)
            ppk = many_keys.write_files(keys, os.path.join(sub, "ppk"), "ppk")
            openssh = many_keys.write_files(keys, os.path.join(sub, "openssh"), "openssh")
            ours = e2e.Agent(sub, keys=ppk)
            if "ready" not in ours.ready_line:
                ours.stop()
                raise RuntimeError("keyferry-agent did not start: %r" % ours.stderr)
            theirs = SshAgent(sub, [])
            env = dict(os.environ, SSH_AUTH_SOCK=theirs.socket)
            for at in range(0, len(openssh), 200):
                e2e.run(["ssh-add", "-q"] + openssh[at:at + 200], env=env)
            clients = [e2e.AgentClient(ours.socket), e2e.AgentClient(theirs.socket)]
            try:
                lists = [c.ssh2_identities() for c in clients]
                expected = sorted(k.blob for k in keys)
                for listed in lists:
                    if sorted(b for b, _ in listed) != expected:
                        raise AssertionError("an agent does not list the %d keys" % len(keys))
                held = "%d keys (%d Ed25519, %d RSA-2048)" % (len(keys), ed_count, rsa_count)
                rows.append(("identity list, %s" % held,) + measure(
                    "list", clients, lambda c, _: c.ssh2_identities(),
                    lambda answer, _: len(answer) == len(keys), requests))
                # The last key of each kind in our agent's list (ssh-agent's
                # list is in the order of adding; the lookup there is a scan).
                ed = [b for b, _ in lists[0] if b.startswith(b"\x00\x00\x00\x0bssh-ed25519")][-1]
                rsa = [b for b, _ in lists[0] if b.startswith(b"\x00\x00\x00\x07ssh-rsa")][-1]
                for label, blob, flags, verify in (("Ed25519 sign", ed, 0, verify_ed25519),
                                                   ("RSA-2048 sign (rsa-sha2-256)", rsa, 2, verify_rsa_sha256)):
                    rows.append(("%s, %s" % (label, held),) + measure(
                        label, clients, lambda c, data, blob=blob, flags=flags: c.sign(blob, data, flags),
                        lambda sig, data, blob=blob, verify=verify: sig is not None and verify(blob, data, sig),
                        requests))
            finally:
                for c in clients:
                    c.close()
                ours.stop()
                theirs.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    out = {}
    print_table("request, keys held", rows, out)
    print("(%d requests per agent and row, in blocks back to back, the agents taking turns; medians; every list"
          " and signature checked)" % requests)
    if json_out:
        with open(json_out, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
