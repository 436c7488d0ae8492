"""keyferry-agent with as many keys as users have: 1000 keys of each type
that fits OpenSSH's bound on a reply (256 KiB), as --key files and through
ssh-add; ssh-add -l lists them all and the first and last keys it lists
sign (ssh-keygen -Y sign through the agent, checked by ssh-keygen -Y
verify). Key types whose 1000 keys do not fit that bound (RSA-2048, DSA) are
taken until the list is full; the key past it is refused on its own and the
list stays served. An add of 100 KiB (a long comment) works on the socket,
a request of the bound's length is answered, one byte more closes that
connection only.

The keys come from tests/e2e/many_keys.py in a few seconds."""
import math
import os
import shutil
import tempfile
import time
import unittest

from keyferry_e2e import (AgentTestCase, FAILURE_REPLY, SSH_AGENT_SUCCESS, frame, run, sha256_fingerprint,
                          sshsig_verify, u32)
import many_keys

COUNT = 1000
STREAM_BOUND = 256 * 1024
# The kinds whose 1000 keys fit one identity list reply, and two that do not.
FITTING = ("ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa1024")
FILLING = ("rsa2048", "dsa")
MESSAGE = b"many keys, one of them signs\n"


class AgentCapacity(AgentTestCase):
    @classmethod
    def setUpClass(cls):
        cls.material = tempfile.mkdtemp(prefix="kf-keys-")
        cls.keys = {kind: many_keys.make_keys(kind, COUNT, cls.material) for kind in FITTING + FILLING}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.material, ignore_errors=True)

    def listed(self, agent):
        """ssh-add -l: the SHA-256 fingerprints in the order listed."""
        result = run(["ssh-add", "-l"], env=agent.env(), check=False)
        out = result.stdout.decode()
        if result.returncode == 1 and out == "The agent has no identities.\n":
            return []
        self.assertEqual(result.returncode, 0, result.stderr)
        return [line.split()[1] for line in out.splitlines()]

    def signs(self, agent, key):
        """ssh-keygen -Y sign through the agent with key, verified."""
        pub = self.write("signer.pub", key.pub_line() + "\n")
        data = self.write("data", MESSAGE)
        run(["ssh-keygen", "-Y", "sign", "-f", pub, "-n", "file", data], env=agent.env())
        verified = sshsig_verify(pub, data + ".sig", MESSAGE, self.workdir)
        os.unlink(data + ".sig")
        return verified.returncode == 0

    def check_serves(self, agent, keys):
        """Every key listed once, and both ends of the list sign."""
        listed = self.listed(agent)
        self.assertEqual(len(listed), len(keys))
        self.assertEqual(sorted(listed), sorted(sha256_fingerprint(k.blob) for k in keys))
        by_print = {sha256_fingerprint(k.blob): k for k in keys}
        for fingerprint in (listed[0], listed[-1]):
            self.assertTrue(self.signs(agent, by_print[fingerprint]), fingerprint)

    def test_1000_key_files_of_each_type(self):
        for kind in FITTING:
            with self.subTest(kind=kind):
                keys = self.keys[kind]
                paths = many_keys.write_files(keys, self.path("ppk-" + kind), "ppk")
                agent = self.start_agent(keys=paths)
                # A count, not a line with a thousand keys.
                self.assertIn("ready on %s, pid %d, 1000 SSH-2 keys and 0 SSH-1 keys" % (
                    agent.socket, agent.proc.pid), agent.ready_line)
                self.assertNotIn("SHA256:", agent.ready_line)
                self.assertLess(len(agent.ready_line), 300)
                self.check_serves(agent, keys)
                self.assertEqual(agent.stop(), 0)
                self.started.remove(agent)

    def test_1000_keys_of_each_type_by_ssh_add(self):
        agent = self.start_agent()
        for kind in FITTING:
            with self.subTest(kind=kind):
                keys = self.keys[kind]
                paths = many_keys.write_files(keys, self.path("openssh-" + kind), "openssh")
                run(["ssh-add", "-q"] + paths, env=agent.env())
                self.check_serves(agent, keys)
                run(["ssh-add", "-D"], env=agent.env())
                self.assertEqual(self.listed(agent), [])

    def test_keys_past_the_bound_are_refused_and_the_rest_served(self):
        for kind in FILLING:
            with self.subTest(kind=kind):
                keys = self.keys[kind]
                # The most that fit, all entries being the same length.
                fit = max(n for n in range(COUNT + 1)
                          if many_keys.identity_list_length(keys[:n]) <= STREAM_BOUND)
                self.assertLess(fit, COUNT)
                self.assertGreater(fit, 500)
                paths = many_keys.write_files(keys, self.path("ppk-" + kind), "ppk")
                agent = self.start_agent(keys=paths, extra_args=["--keep-going"])
                self.assertIn("%d SSH-2 keys and 0 SSH-1 keys (%d key files not loaded)" % (fit, COUNT - fit),
                              agent.ready_line)
                self.check_serves(agent, keys[:fit])
                # One more through ssh-add (the first that did not fit, so not
                # one held: a held key added again only takes its new comment):
                # refused, the list unchanged.
                extra = keys[fit:fit + 1]
                added = run(["ssh-add"] + many_keys.write_files(extra, self.path("extra-" + kind), "openssh"),
                            env=agent.env(), check=False)
                self.assertNotEqual(added.returncode, 0)
                self.assertEqual(len(self.listed(agent)), fit)
                self.assertEqual(agent.stop(), 0)
                self.started.remove(agent)
                self.assertIn(b"too long for one reply", agent.stderr)

    def test_an_add_of_100_kib(self):
        agent = self.start_agent()
        key = many_keys.make_keys("ed25519", 1, self.material, prefix="long", seed=3)[0]
        key.comment = "c" * (100 * 1024)
        path = many_keys.write_files([key], self.path("long"), "openssh")[0]
        run(["ssh-add", path], env=agent.env())
        client = self.connect(agent)
        self.assertEqual(client.ssh2_identities(), [(key.blob, key.comment)])
        self.assertEqual(self.listed(agent), [sha256_fingerprint(key.blob)])
        self.assertTrue(self.signs(agent, key))

    def test_the_longest_request_is_answered_one_byte_more_closes(self):
        agent = self.start_agent()
        bystander = self.connect(agent)
        key = many_keys.make_keys("ed25519", 2, self.material, prefix="edge", seed=4)
        # An add whose comment makes it exactly the bound, length field included.
        base = len(frame(key[0].add_message()))
        key[0].comment = "x" * (STREAM_BOUND - base + len(key[0].comment))
        longest = frame(key[0].add_message())
        self.assertEqual(len(longest), STREAM_BOUND)
        client = self.connect(agent)
        self.assertEqual(client.request(longest[4:]), bytes([0, 0, 0, 1, SSH_AGENT_SUCCESS]))
        # One byte more: the connection closes without a reply.
        key[1].comment = "y" * (STREAM_BOUND - len(frame(key[1].add_message())) + len(key[1].comment) + 1)
        over = frame(key[1].add_message())
        self.assertEqual(len(over), STREAM_BOUND + 1)
        client = self.connect(agent)
        client.send(over[:4096])
        self.assertTrue(client.closed_by_peer())
        # The agent and other connections go on; the list holds the first key
        # and, being as long as a reply may be, is served whole.
        identities = bystander.ssh2_identities()
        self.assertEqual(identities, [(key[0].blob, key[0].comment)])
        self.assertNotEqual(bystander.request(bytes([11])), FAILURE_REPLY)

    def test_a_key_whose_blob_is_longer_than_8_kib_expires(self):
        # An RSA key whose public exponent has 70000 bits more than usual
        # (the same modulo the primes' lambda, so d still fits): its blob
        # takes about 9 KB, and ssh-add -t's lifetime must still end it.
        base = many_keys.make_keys("rsa1024", 1, self.material, prefix="long-e", seed=5)[0]
        r = many_keys.Reader(base.agent_fields)
        n, e, d, iqmp, p, q = (r.mpint() for _ in range(6))
        e += (p - 1) * (q - 1) // math.gcd(p - 1, q - 1) << 70000
        blob = many_keys.string(b"ssh-rsa") + many_keys.mpint(e) + many_keys.mpint(n)
        self.assertGreater(len(blob), 8192)
        fields = b"".join(many_keys.mpint(v) for v in (n, e, d, iqmp, p, q))
        add = bytes([25]) + many_keys.string(b"ssh-rsa") + fields + many_keys.string(b"long e") + bytes([1]) + u32(1)
        agent = self.start_agent()
        client = self.connect(agent)
        self.assertEqual(client.request(add), bytes([0, 0, 0, 1, SSH_AGENT_SUCCESS]))
        self.assertEqual(client.ssh2_identities(), [(blob, "long e")])
        self.assertIsNotNone(client.sign(blob, b"data"))
        time.sleep(1.5)
        self.assertEqual(client.ssh2_identities(), [])


if __name__ == "__main__":
    unittest.main()
