"""keyferry-agent when the memory for one key file's Argon2 cannot be had:
that file fails with its own reason and the others load (with --keep-going
the agent serves them), instead of the whole agent ending. The agent runs
under an address-space limit (RLIMIT_AS) that leaves room for everything
but a 256 MiB Argon2 block. Not for the sanitizer tree, whose shadow
memory does not fit such a limit."""
import resource
import unittest

from keyferry_e2e import Agent, AgentTestCase, fixture, keygen_fingerprint, run

PASS = fixture("passphrase.txt")
LIMIT = 160 * 1024 * 1024  # bytes of address space: 8 MiB for Argon2 fits, 256 MiB does not


def limited_memory():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


class ArgonMemory(AgentTestCase):
    def setUp(self):
        super().setUp()
        # puttygen's own file with Argon2 parameters at the memory cap.
        self.big = self.path("big.ppk")
        run(["puttygen", "-t", "ed25519", "-C", "big Argon2", "-o", self.big, "--new-passphrase", PASS,
             "--ppk-param", "version=3,kdf=argon2id,memory=262144,passes=1,parallelism=1"])
        run(["puttygen", self.big, "--old-passphrase", PASS, "-L", "-o", self.path("big.pub")])
        self.message = ("keyferry-agent: %s: Could not load private key: not enough memory for its Argon2 "
                        "parameters: 256 MiB" % self.big)

    def test_the_file_loads_when_its_memory_is_there(self):
        agent = self.start_agent([(self.big, PASS)])
        self.assertIn("1 SSH-2 key and 0 SSH-1 keys: " + keygen_fingerprint(self.path("big.pub")), agent.ready_line)
        self.assertEqual(agent.stop(), 0)

    def test_keep_going_serves_the_others(self):
        agent = self.start_agent([(fixture("rsa2048-v3-default.ppk"), PASS), self.big, fixture("dsa1024.ppk")],
                                 extra_args=["--keep-going"], preexec_fn=limited_memory)
        self.assertIn("2 SSH-2 keys and 0 SSH-1 keys (1 key file not loaded): ", agent.ready_line)
        listed = run(["ssh-add", "-l"], env=agent.env()).stdout.decode().splitlines()
        self.assertEqual(sorted(listed), sorted([keygen_fingerprint(fixture("rsa2048.pub")),
                                                 keygen_fingerprint(fixture("dsa1024.pub"))]))
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(agent.stderr.decode().splitlines(), [self.message])

    def test_without_keep_going_the_failure_is_named(self):
        agent = Agent(self.workdir, [(self.big, PASS), fixture("dsa1024.ppk")], preexec_fn=limited_memory)
        self.started.append(agent)
        self.assertEqual(agent.ready_line, "")
        self.assertEqual(agent.stop(), 1)
        self.assertEqual(agent.stderr.decode().splitlines(),
                         [self.message, "keyferry-agent: 1 of 2 key files not loaded; "
                                        "not starting (--keep-going serves the others)"])


if __name__ == "__main__":
    unittest.main()
