"""Destination constraints and session binding through keyferry-agent,
against OpenSSH's own programs: keys added with ssh-add -h, two loopback
sshd servers with host keys of their own, a login through an agent forwarded
to the first server and from there to the second, ssh-add -l and
ssh-keygen -Y sign there and here; and the extensions asyncssh's agent
client asks for."""
import os
import subprocess
import tempfile
import unittest

from keyferry_e2e import AgentTestCase, Sshd, public_blob_of, run

# Debian's python3-asyncssh is installed for the system's interpreter,
# which need not be the one running this test.
SYSTEM_PYTHON = "/usr/bin/python3"


def read_text(path):
    with open(path) as f:
        return f.read()


class DestinationConstraints(AgentTestCase):
    def setUp(self):
        super().setUp()
        # server1 lets the agent be forwarded into it; server2 is reached
        # from there. Their host keys (ECDSA, RSA: sshd signs with
        # rsa-sha2-512) sign the sessions the client binds.
        self.server1 = Sshd(tempfile.mkdtemp(dir=self.workdir), ["AllowAgentForwarding yes"], "ecdsa")
        self.started.append(self.server1)
        self.server2 = Sshd(tempfile.mkdtemp(dir=self.workdir), host_key_type="rsa")
        self.started.append(self.server2)
        # Both servers known by name, as ssh-add -h looks hosts up.
        self.known_hosts = self.path("known_hosts")
        with open(self.known_hosts, "w") as out:
            for name, server in (("server1", self.server1), ("server2", self.server2)):
                with open(server.host_key + ".pub") as f:
                    out.write("%s %s\n" % (name, " ".join(f.read().split()[:2])))
        self.agent = self.start_agent()
        # onward: to server1 and on from it to server2. first: server1 only.
        # free: no constraint.
        self.keys = {}
        for name, key_type, hops in (("onward", "ed25519", ["server1", "server1>server2"]),
                                     ("first", "ecdsa", ["server1"]),
                                     ("free", "rsa", [])):
            private = self.ssh_keygen(name, key_type, bits=2048 if key_type == "rsa" else None)
            args = ["ssh-add", "-H", self.known_hosts]
            for hop in hops:
                args += ["-h", hop]
            run(args + [private], env=self.agent.env())
            # Only the agent holds the private key from here on.
            os.unlink(private)
            self.keys[name] = private + ".pub"
        lines = [read_text(pub) for pub in self.keys.values()]
        self.server1.authorize(lines)
        self.server2.authorize(lines)

    def ssh_args(self, server, alias, pub, forward=False):
        args = ["ssh", "-F", "/dev/null", "-o", "IdentitiesOnly=yes", "-i", pub, "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + self.known_hosts,
                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "HostKeyAlias=" + alias,
                "-o", "ConnectTimeout=30", "-p", str(server.port)]
        if forward:
            args.append("-A")
        return args + ["%s@127.0.0.1" % server.user]

    def login(self, server, alias, pub, command, forward=False):
        return run(self.ssh_args(server, alias, pub, forward) + [command], env=self.agent.env(), check=False)

    def through_server1(self, command):
        """Runs command on server1, logged in with the onward key and the
        agent forwarded."""
        return self.login(self.server1, "server1", self.keys["onward"], command, forward=True)

    def second_hop(self, name):
        """The shell command on server1 that logs in to server2 with key name."""
        return " ".join(self.ssh_args(self.server2, "server2", self.keys[name])) + " echo second-hop-ok"

    def test_all_keys_listed_here(self):
        listed = run(["ssh-add", "-L"], env=self.agent.env()).stdout.decode()
        for pub in self.keys.values():
            self.assertIn(" ".join(read_text(pub).split()[:2]), listed)

    def test_first_hop_as_permitted(self):
        for name in ("onward", "first", "free"):
            result = self.login(self.server1, "server1", self.keys[name], "echo first-hop-ok")
            self.assertIn(b"first-hop-ok", result.stdout, "%s: %r" % (name, result.stderr))

    def test_direct_login_to_a_host_not_named_refused(self):
        # Both constrained keys name server2 only as the hop after server1.
        for name in ("onward", "first"):
            result = self.login(self.server2, "server2", self.keys[name], "echo direct-ok")
            self.assertNotEqual(result.returncode, 0, name)
            self.assertNotIn(b"direct-ok", result.stdout)
        result = self.login(self.server2, "server2", self.keys["free"], "echo direct-ok")
        self.assertIn(b"direct-ok", result.stdout, result.stderr)

    def test_forwarded_hop_permitted(self):
        result = self.through_server1(self.second_hop("onward"))
        self.assertIn(b"second-hop-ok", result.stdout, result.stderr)

    def test_forwarded_hop_not_permitted_refused(self):
        result = self.through_server1(self.second_hop("first"))
        self.assertNotIn(b"second-hop-ok", result.stdout)
        self.assertIn(b"Permission denied", result.stderr)
        # The unconstrained key goes anywhere.
        result = self.through_server1(self.second_hop("free"))
        self.assertIn(b"second-hop-ok", result.stdout, result.stderr)

    def test_list_on_first_server_shows_permitted_keys_only(self):
        result = self.through_server1("ssh-add -L")
        listed = result.stdout.decode()
        self.assertIn(" ".join(read_text(self.keys["onward"]).split()[:2]), listed, result.stderr)
        self.assertIn(" ".join(read_text(self.keys["free"]).split()[:2]), listed)
        self.assertNotIn(" ".join(read_text(self.keys["first"]).split()[:2]), listed)
        self.assertEqual(len(listed.strip().splitlines()), 2, listed)

    def test_other_signatures_refused(self):
        message = self.path("message")
        with open(message, "w") as f:
            f.write("signed here\n")
        # Here: a constrained key signs no file; the free key does.
        for name in ("onward", "first"):
            result = run(["ssh-keygen", "-Y", "sign", "-n", "file", "-f", self.keys[name], message],
                         env=self.agent.env(), check=False)
            self.assertNotEqual(result.returncode, 0, name)
            self.assertIn(b"agent refused operation", result.stderr)
            self.assertFalse(os.path.exists(message + ".sig"))
        run(["ssh-keygen", "-Y", "sign", "-n", "file", "-f", self.keys["free"], message], env=self.agent.env())
        self.assertTrue(os.path.exists(message + ".sig"))
        os.unlink(message + ".sig")
        # On server1, over the forwarded agent with no session of its own
        # bound: the onward key, listed there, still signs no file.
        result = self.through_server1("ssh-keygen -Y sign -n file -f %s %s; echo status=$?"
                                      % (self.keys["onward"], message))
        self.assertIn(b"status=255", result.stdout, result.stderr)
        self.assertFalse(os.path.exists(message + ".sig"))


class QueryExtension(AgentTestCase):
    def test_asyncssh_reads_the_extension_names(self):
        agent = self.start_agent()
        # asyncssh's agent client sends the query through its own request
        # machinery and reads the reply with its own packet reader.
        script = "\n".join([
            "import asyncio, sys, warnings",
            "warnings.simplefilter('ignore')",
            "import asyncssh",
            "from asyncssh.agent import SSH_AGENTC_EXTENSION",
            "from asyncssh.packet import String",
            "async def main():",
            "    agent = await asyncssh.connect_agent(sys.argv[1])",
            "    keys = await agent.get_keys()",
            "    kind, reply = await agent._make_request(SSH_AGENTC_EXTENSION, String('query'))",
            "    names = []",
            "    while reply:",
            "        names.append(reply.get_string().decode())",
            "    print(len(keys), kind, ' '.join(names))",
            "    agent.close()",
            "    await agent.wait_closed()",
            "asyncio.run(main())",
        ])
        result = run([SYSTEM_PYTHON, "-c", script, agent.socket])
        # SSH_AGENT_EXTENSION_RESPONSE, the name "query", then the names.
        self.assertEqual(result.stdout.decode().split(),
                         ["0", "29", "query", "query", "session-bind@openssh.com"])


if __name__ == "__main__":
    unittest.main()
