"""keyferry-agent as a socket server: start-up, refusals, shutdown, and what
it does with clients that send in pieces, in bulk, too much or nonsense."""
import os
import random
import resource
import signal
import socket
import stat
import time
import unittest

from keyferry_e2e import (AgentTestCase, FAILURE_REPLY, cpu_seconds, frame, low_soft_descriptor_limit,
                          raise_own_descriptor_limit, run, u32)

EMPTY_LIST_REPLY = bytes([0, 0, 0, 5, 12, 0, 0, 0, 0])
EMPTY_SSH1_LIST_REPLY = bytes([0, 0, 0, 5, 2, 0, 0, 0, 0])


class Lifecycle(AgentTestCase):
    def test_socket_is_private_and_removed_on_each_stop_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig):
                agent = self.start_agent()
                self.assertIn(agent.socket, agent.ready_line)
                st = os.lstat(agent.socket)
                self.assertTrue(stat.S_ISSOCK(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
                self.assertEqual(self.connect(agent).request(bytes([11])), EMPTY_LIST_REPLY)
                self.assertEqual(agent.stop(sig), 0, agent.stderr)
                self.assertFalse(os.path.lexists(agent.socket))

    def test_refuses_a_live_agent_socket_and_other_files(self):
        first = self.start_agent()
        second = run([os.environ["KEYFERRY_AGENT"], "-D", "--socket", first.socket], check=False)
        self.assertNotEqual(second.returncode, 0)
        self.assertIn(b"already", second.stderr)
        self.assertEqual(self.connect(first).request(bytes([11])), EMPTY_LIST_REPLY)

        for make in ("file", "directory"):
            with self.subTest(existing=make):
                path = self.path("not-a-socket-" + make)
                if make == "file":
                    self.write(os.path.basename(path), "keep")
                else:
                    os.mkdir(path)
                result = run([os.environ["KEYFERRY_AGENT"], "-D", "--socket", path], check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(path.encode(), result.stderr)
                if make == "file":
                    with open(path) as f:
                        self.assertEqual(f.read(), "keep")
                else:
                    self.assertTrue(os.path.isdir(path))

    def test_replaces_a_stale_socket(self):
        path = self.path("agent.sock")
        leftover = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        leftover.bind(path)
        leftover.close()  # bound, never listening: what a killed agent leaves
        agent = self.start_agent()
        self.assertEqual(self.connect(agent).request(bytes([11])), EMPTY_LIST_REPLY)
        self.assertEqual(agent.stop(), 0)
        self.assertFalse(os.path.lexists(path))

    def test_help_version_and_usage_errors(self):
        agent = os.environ["KEYFERRY_AGENT"]
        for option in ("--help", "-h"):
            result = run([agent, option])
            self.assertTrue(result.stdout.startswith(b"usage: keyferry-agent"), result.stdout)
            for documented in (b"--socket", b"--key", b"--passphrase-file", b"--keep-going", b"-D", b"-k"):
                self.assertIn(documented, result.stdout)
            self.assertEqual(result.stderr, b"")
        # X.Y.Z, then what git describe adds (cmake/version.cmake): "-12-gabcdef1", "-dirty".
        self.assertRegex(run([agent, "--version"]).stdout.decode(), r"^keyferry-agent \d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?\n$")
        # (arguments, what the message names)
        cases = [(["--bogus", "y"], "unknown option --bogus"),
                 (["-x"], "unknown option -x"),
                 (["-D", "-phorse"], "unknown option -p\n"),
                 (["-Dhorse"], "unknown option -D\n"),
                 (["--horse=staple"], "option --horse takes no value"),
                 (["--key"], "option --key needs a value"),
                 (["--socket"], "option --socket needs a value"),
                 (["-D", "--keep-going=yes"], "option --keep-going takes no value"),
                 (["-D", "correct horse"], "unexpected argument number 2"),
                 (["-k", "-D"], "-k takes no other options")]
        for args, reason in cases:
            with self.subTest(args=args):
                result = run([agent] + args, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn(("keyferry-agent: %s" % reason).encode(), result.stderr)
                self.assertIn(b"--help", result.stderr)
                self.assertNotIn(b"horse", result.stderr.replace(b"--horse", b""))
                self.assertNotIn(b"staple", result.stderr)


class DescriptorShortage(AgentTestCase):
    def test_idle_when_descriptors_run_out_and_serves_again_after_others_leave(self):
        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

        agent = self.start_agent(preexec_fn=low_limit)
        # More clients than descriptors: the last ones wait in the listen queue.
        crowd = [self.connect(agent) for _ in range(40)]
        time.sleep(0.5)
        before = cpu_seconds(agent.proc.pid)
        time.sleep(3)
        used = cpu_seconds(agent.proc.pid) - before
        # Waiting, not spinning (a spinning loop takes all of the 3 s).
        self.assertLess(used, 0.5)
        for client in crowd[:20]:
            client.close()
        latecomer = self.connect(agent)
        self.assertEqual(latecomer.request(bytes([11])), EMPTY_LIST_REPLY)
        # Those that waited in the queue are served too.
        for client in crowd[20:]:
            self.assertEqual(client.request(bytes([11])), EMPTY_LIST_REPLY)
        self.assertEqual(agent.stop(), 0)
        told = [line for line in agent.stderr.decode().splitlines() if "cannot accept" in line]
        self.assertEqual(len(told), 1, agent.stderr)
        self.assertIn("Too many open files", told[0])


class ManyClients(AgentTestCase):
    def test_more_idle_clients_than_the_soft_descriptor_limit_and_any_fixed_cap(self):
        raise_own_descriptor_limit(4096)
        agent = self.start_agent(preexec_fn=low_soft_descriptor_limit(64))
        idle = []
        for i in range(600):
            client = self.connect(agent)
            self.assertEqual(client.request(bytes([11])), EMPTY_LIST_REPLY, "client %d" % i)
            idle.append(client)
        self.assertEqual(self.connect(agent).request(bytes([11])), EMPTY_LIST_REPLY)
        for client in idle:
            self.assertEqual(client.request(bytes([11])), EMPTY_LIST_REPLY)
        self.assertEqual(agent.stop(), 0, agent.stderr)
        self.assertEqual(agent.stderr, b"")


class ClientBehaviour(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.agent = self.start_agent()
        # Opened first and used last: it must survive everything in between.
        self.bystander = self.connect(self.agent)

    def tearDown(self):
        self.assertEqual(self.bystander.request(bytes([11])), EMPTY_LIST_REPLY)
        self.bystander.close()
        self.assertTrue(self.agent.running())
        self.assertEqual(self.agent.stop(), 0, self.agent.stderr)
        super().tearDown()

    def test_request_in_pieces(self):
        client = self.connect(self.agent)
        for piece in (b"\x00", b"\x00\x00", b"\x01", b"\x0b"):
            client.send(piece)
        self.assertEqual(client.reply(), EMPTY_LIST_REPLY)
        # The same with the cut inside the body of a longer request.
        request = frame(bytes([13]) + u32(3) + b"abc" + u32(2) + b"hi")
        for i in range(len(request)):
            client.send(request[i:i + 1])
        self.assertEqual(client.reply(), FAILURE_REPLY)  # no such key

    def test_several_requests_in_one_write_are_answered_in_order(self):
        client = self.connect(self.agent)
        client.send(frame(bytes([11])) + frame(bytes([1])) + frame(bytes([42])) + frame(bytes([11])))
        self.assertEqual(client.reply(), EMPTY_LIST_REPLY)
        self.assertEqual(client.reply(), EMPTY_SSH1_LIST_REPLY)
        self.assertEqual(client.reply(), FAILURE_REPLY)
        self.assertEqual(client.reply(), EMPTY_LIST_REPLY)

    def test_oversized_length_closes_only_that_connection(self):
        # Above 256 KiB - 4, OpenSSH's bound (the length field not counted).
        for declared in (256 * 1024 - 3, 256 * 1024, 0x7fffffff, 0xffffffff):
            with self.subTest(declared=declared):
                client = self.connect(self.agent)
                client.send(u32(declared) + bytes([11]))
                self.assertTrue(client.closed_by_peer())
                client.close()
        # The largest allowed request is read whole and answered.
        client = self.connect(self.agent)
        client.send(frame(bytes([11]) + bytes(256 * 1024 - 5)) + frame(bytes([11])))
        self.assertEqual(client.reply(), EMPTY_LIST_REPLY)
        self.assertEqual(client.reply(), EMPTY_LIST_REPLY)

    def test_garbage_gets_failure_replies(self):
        rng = random.Random(7)
        client = self.connect(self.agent)
        cases = [b"", bytes([0]), bytes([5]), bytes([14]), bytes([255]) * 40,
                 bytes([13]) + u32(0xffffffff), bytes([17]) + u32(7) + b"ssh-rsa" + u32(1000),
                 bytes([18]) + b"\xff\xff"]
        cases += [bytes([rng.choice([3, 7, 8, 13, 17, 18, 99])]) + rng.randbytes(rng.randrange(0, 300))
                  for _ in range(200)]
        for payload in cases:
            client.send(frame(payload))
            self.assertEqual(client.reply(), FAILURE_REPLY, payload[:20])
        self.assertEqual(client.request(bytes([11])), EMPTY_LIST_REPLY)

    def test_clients_leaving_mid_request(self):
        for cut in (1, 3, 4, 6):
            client = self.connect(self.agent)
            client.send(frame(bytes([13]) + u32(8) + b"12345678")[:cut])
            client.close()
        # One that stops reading with replies pending.
        client = self.connect(self.agent)
        client.send(frame(bytes([11])) * 500)
        client.close()

    def test_many_clients_at_once(self):
        clients = [self.connect(self.agent) for _ in range(100)]
        for c in clients:
            c.send(b"\x00\x00")
        for c in reversed(clients):
            c.send(b"\x00\x01\x0b")
        for c in clients:
            self.assertEqual(c.reply(), EMPTY_LIST_REPLY)
            c.close()


if __name__ == "__main__":
    unittest.main()
