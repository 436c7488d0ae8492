"""keyferry-bridge on Linux against a stand-in for the plug-in's Cygwin
socket emulation (the real plug-in under Wine is cygwin_bridge_e2e_test.py's):
relaying, start-up with standard descriptors closed, socket files that are
not regular files, socket files in lower and upper case, a socket file that
does not exist yet at start, many idle clients, running out of descriptors,
the set-up time limit, the stop signals and --help; and --exec, each
client through a run of a command of its own (here a stand-in for
agent-request.exe --stdio; the real one under Wine is
cygwin_bridge_e2e_test.py's)."""
import os
import shlex
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from keyferry_e2e import (BOUND, BRIDGE, CLOSED_DESCRIPTOR_CASES, EMPTY_LIST_REPLY, AgentClient, Bridge,
                          CygwinAgentStandIn, ProgramTestCase, ServingProgram, closing, cpu_seconds, frame, listening,
                          low_soft_descriptor_limit, raise_own_descriptor_limit, run, special_files, wait_for_socket,
                          wait_until)


class BridgeTestCase(ProgramTestCase):
    """keyferry-bridge under test, with a stand-in for the plug-in."""

    def setUp(self):
        if not BRIDGE or not os.access(BRIDGE, os.X_OK):
            self.fail("KEYFERRY_BRIDGE does not name the bridge program")
        super().setUp()
        self.plugin = CygwinAgentStandIn(self.workdir)
        self.started.append(self.plugin)

    def start_bridge(self, socket_file=None, name="bridge.sock", extra_args=(), preexec_fn=None):
        bridge = Bridge(socket_file or self.plugin.socket_file, self.path(name), extra_args, preexec_fn)
        self.started.append(bridge)
        if not bridge.ready:
            status = bridge.stop()
            self.fail("bridge did not come up (status %s): %r" % (status, bridge.stderr))
        return bridge

    def connect(self, bridge):
        client = AgentClient(bridge.socket)
        self.clients.append(client)
        return client

    def expect_served(self, bridge):
        client = self.connect(bridge)
        try:
            reply = client.request(bytes([11]))
        except OSError as error:
            reply = error
        client.close()
        if reply != EMPTY_LIST_REPLY:
            bridge.stop()
            self.fail("not served (%r); the bridge wrote %r" % (reply, bridge.stderr))

    def expect_turned_away(self, bridge):
        """A client that the bridge cannot relay is closed, without a reply."""
        client = self.connect(bridge)
        try:
            client.send(frame(bytes([11])))
            reply = client.reply()
        except (BrokenPipeError, ConnectionResetError):  # closed before or with the request unread
            reply = b""
        self.assertEqual(reply, b"")
        client.close()


class Relaying(BridgeTestCase):
    def test_ssh_add_through_the_bridge(self):
        bridge = self.start_bridge()
        result = run(["ssh-add", "-l"], env=dict(os.environ, SSH_AUTH_SOCK=bridge.socket), check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"no identities", result.stdout)
        self.expect_served(bridge)

    def test_each_stop_signal_ends_it_and_removes_the_socket(self):
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                bridge = self.start_bridge(name="bridge-%d.sock" % len(self.started))
                self.expect_served(bridge)
                self.assertEqual(bridge.stop(sig), 0, bridge.stderr)
                self.assertFalse(os.path.lexists(bridge.socket))


class SocketFiles(BridgeTestCase):
    def test_secret_digits_in_either_case(self):
        upper = self.plugin.socket_file_bytes()
        self.assertRegex(upper, rb"^!<socket >[0-9]+ s [0-9A-F]{8}(-[0-9A-F]{8}){3}\x00$")
        bridge = self.start_bridge()
        for content in (upper.lower(), upper):
            with self.subTest(content=content):
                with open(self.plugin.socket_file, "wb") as f:
                    f.write(content)
                self.expect_served(bridge)

    def test_waits_for_a_socket_file_that_does_not_exist_yet(self):
        later = self.path("later.sock")
        listen = self.path("bridge.sock")
        proc = subprocess.Popen([BRIDGE, "--socket-file", later, "--listen", listen], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            time.sleep(1.0)
            self.assertIsNone(proc.poll(), "the bridge ended at start")
            self.assertFalse(os.path.lexists(listen), "listening before the socket file exists")
            # The plug-in makes the file, then writes it.
            open(later, "wb").close()
            time.sleep(0.5)
            self.assertIsNone(proc.poll(), "the bridge ended on an empty file just made")
            with open(later, "wb") as f:
                f.write(self.plugin.socket_file_bytes())
            self.assertTrue(wait_until(lambda: listening(listen), BOUND), "not listening once the file is there")
            bridge = Bridge.__new__(Bridge)
            bridge.socket, bridge.proc = listen, proc
            self.expect_served(bridge)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=BOUND)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(err.decode().splitlines(), [
            "keyferry-bridge: waiting for socket file %s (the plug-in writes it when its Cygwin emulation starts)"
            % later])
        self.assertIn(b"ready on %s" % listen.encode(), out)

    def test_a_stop_signal_while_waiting_ends_it(self):
        listen = self.path("bridge.sock")
        proc = subprocess.Popen([BRIDGE, "--socket-file", self.path("never.sock"), "--listen", listen],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=BOUND)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"waiting for socket file", err)
        self.assertFalse(os.path.lexists(listen))

    def test_help_lists_the_options(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                result = run([BRIDGE, flag], check=False)
                self.assertEqual(result.returncode, 0)
                text = result.stdout.decode()
                self.assertTrue(text.startswith("usage: keyferry-bridge --socket-file PATH --listen UNIXPATH"))
                for option in ("--socket-file PATH", "--listen UNIXPATH", "--timeout SECONDS", "-h, --help"):
                    self.assertIn("\n  " + option, text)
                self.assertEqual(result.stderr, b"")


class HostileStart(BridgeTestCase):
    def test_closed_standard_descriptors(self):
        for closed in CLOSED_DESCRIPTOR_CASES:
            with self.subTest(closed=closed):
                bridge = self.start_bridge(name="bridge-%d.sock" % len(self.started), preexec_fn=closing(closed))
                self.expect_served(bridge)
                # A client it cannot relay makes it write an error message,
                # which must not end it.
                with open(self.plugin.socket_file, "wb") as f:
                    f.write(b"garbage")
                self.expect_turned_away(bridge)
                self.plugin.write_socket_file()
                self.expect_served(bridge)
                self.assertTrue(bridge.running())
                self.assertEqual(bridge.stop(), 0, bridge.stderr)
                self.assertFalse(os.path.lexists(bridge.socket))
                if 2 not in closed:
                    self.assertIn(b"does not start with", bridge.stderr)

    def test_socket_files_that_are_not_regular_files(self):
        for kind, path, reason in special_files(self.workdir):
            with self.subTest(kind=kind):
                # At start: refused at once, nothing left behind.
                listen = self.path("never.sock")
                result = run([BRIDGE, "--socket-file", path, "--listen", listen], check=False)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(), "keyferry-bridge: cannot read socket file %s: %s\n" % (
                    path, reason))
                self.assertFalse(os.path.lexists(listen))
                # For a client: turned away, and once the file is good again
                # the next one is served.
                bridge = self.start_bridge(name="bridge-%d.sock" % len(self.started))
                good = self.plugin.socket_file + ".good"
                os.rename(self.plugin.socket_file, good)
                os.symlink(path, self.plugin.socket_file)
                for _ in range(3):
                    self.expect_turned_away(bridge)
                os.unlink(self.plugin.socket_file)
                os.rename(good, self.plugin.socket_file)
                self.expect_served(bridge)
                self.assertEqual(bridge.stop(), 0)
                self.assertIn(("cannot read socket file %s: %s" % (self.plugin.socket_file, reason)).encode(),
                              bridge.stderr)


class Clients(BridgeTestCase):
    def test_more_idle_clients_than_the_soft_descriptor_limit_and_any_fixed_cap(self):
        raise_own_descriptor_limit(4096)
        bridge = self.start_bridge(preexec_fn=low_soft_descriptor_limit(64))
        idle = []
        for i in range(300):
            client = self.connect(bridge)
            self.assertEqual(client.request(bytes([11])), EMPTY_LIST_REPLY, "client %d" % i)
            idle.append(client)
        self.expect_served(bridge)
        for client in idle:
            self.assertEqual(client.request(bytes([11])), EMPTY_LIST_REPLY)

    def test_idle_when_descriptors_run_out_and_serves_again_after_others_leave(self):
        def low_limit():
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

        bridge = self.start_bridge(preexec_fn=low_limit)
        # Two descriptors a client (room for 8 here): the last ones wait in
        # the listen queue.
        crowd = [self.connect(bridge) for _ in range(20)]
        time.sleep(0.5)
        before = cpu_seconds(bridge.proc.pid)
        time.sleep(3)
        # Waiting, not spinning (a spinning loop takes all of the 3 s).
        self.assertLess(cpu_seconds(bridge.proc.pid) - before, 0.5)
        for client in crowd[:15]:
            client.close()
        self.expect_served(bridge)
        for client in crowd[15:]:
            self.assertEqual(client.request(bytes([11])), EMPTY_LIST_REPLY)
        self.assertEqual(bridge.stop(), 0)
        told = [line for line in bridge.stderr.decode().splitlines() if "cannot accept" in line]
        self.assertEqual(len(told), 1, bridge.stderr)
        self.assertIn("Too many open files", told[0])


class SetUpTimeLimit(BridgeTestCase):
    def test_a_stall_anywhere_in_the_set_up_ends_within_the_limit(self):
        # A plug-in whose listen queue is full: connect() itself waits.
        full = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        queued = []
        for _ in range(8):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(full.getsockname())
            queued.append(s)
        time.sleep(0.2)
        full_file = self.path("full.sock")
        with open(full_file, "wb") as f:
            f.write(self.plugin.socket_file_bytes().replace(b">%d " % self.plugin.port,
                                                             b">%d " % full.getsockname()[1]))
        # A plug-in that takes the secret and never echoes it.
        stalling = CygwinAgentStandIn(tempfile.mkdtemp(dir=self.workdir), stall=True)
        self.started.append(stalling)
        try:
            cases = [(full_file, "cannot connect to 127.0.0.1:%d (from %s): no answer within 2 s" % (
                         full.getsockname()[1], full_file)),
                     (stalling.socket_file, "the agent at 127.0.0.1:%d did not answer the secret within 2 s" % (
                         stalling.port))]
            for socket_file, message in cases:
                with self.subTest(message=message):
                    bridge = self.start_bridge(socket_file, name="bridge-%d.sock" % len(self.started),
                                               extra_args=["--timeout", "2"])
                    self.expect_turned_away(bridge)
                    self.assertEqual(bridge.stop(), 0)
                    # Each client says the same (the start-up's probe is one).
                    lines = bridge.stderr.decode().splitlines()
                    self.assertTrue(lines)
                    self.assertEqual(set(lines), {"keyferry-bridge: " + message})
        finally:
            for s in queued:
                s.close()
            full.close()

    def test_timeout_values(self):
        listen = self.path("never.sock")
        for value in ("0", "-1", "3601", "", "2x"):
            with self.subTest(value=value):
                result = run([BRIDGE, "--socket-file", self.plugin.socket_file, "--listen", listen,
                              "--timeout", value], check=False)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"usage: keyferry-bridge", result.stderr)
                self.assertFalse(os.path.lexists(listen))


# A stand-in for agent-request.exe --stdio: answers each framed request with
# an empty identity list, or with nothing for a request of type 99 (then
# exits with status 3); its pid and its descriptors other than 0, 1 and 2
# (one line) go to the file it is given, if any.
STDIO_AGENT = r"""
import os, sys
if len(sys.argv) > 1:
    extra = []
    for fd in range(3, 256):
        try:
            os.fstat(fd)
            extra.append(fd)
        except OSError:
            pass
    with open(sys.argv[1], "a") as f:
        f.write("%d %s\n" % (os.getpid(), ",".join(map(str, extra))))
while True:
    header = sys.stdin.buffer.read(4)
    if len(header) < 4:
        sys.exit(0)
    body = sys.stdin.buffer.read(int.from_bytes(header, "big"))
    if body[:1] == bytes([99]):
        sys.exit(3)
    sys.stdout.buffer.write(bytes([0, 0, 0, 5, 12, 0, 0, 0, 0]))
    sys.stdout.buffer.flush()
"""


def children_of(pid):
    """The pids of pid's children (of every thread), zombies included."""
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            found += [int(c) for c in f.read().split()]
    return found


def exists(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


class ExecCommand(ProgramTestCase):
    """keyferry-bridge --exec COMMAND."""

    def setUp(self):
        if not BRIDGE or not os.access(BRIDGE, os.X_OK):
            self.fail("KEYFERRY_BRIDGE does not name the bridge program")
        super().setUp()
        self.agent_script = self.path("stdio_agent.py")
        with open(self.agent_script, "w") as f:
            f.write(STDIO_AGENT)
        self.log = self.path("runs.txt")

    def stand_in(self, *args):
        return " ".join(shlex.quote(a) for a in (sys.executable, self.agent_script) + args)

    def start(self, command, extra_args=()):
        bridge = ExecBridge(command, self.path("bridge.sock"), extra_args)
        self.started.append(bridge)
        if not bridge.ready:
            bridge.stop()
            self.fail("bridge did not come up: %r" % bridge.stderr)
        return bridge

    def connect(self, bridge):
        client = AgentClient(bridge.socket)
        self.clients.append(client)
        return client

    def runs(self):
        with open(self.log) as f:
            return [line.split(" ") for line in f.read().splitlines()]

    def test_each_client_has_a_run_of_its_own_reaped_when_it_leaves(self):
        bridge = self.start(self.stand_in(self.log))
        self.assertEqual(stat.S_IMODE(os.lstat(bridge.socket).st_mode), 0o600)
        clients = [self.connect(bridge) for _ in range(3)]
        for _ in range(2):
            for client in clients:
                self.assertEqual(client.request(bytes([11])), EMPTY_LIST_REPLY)
        # Four runs: the three clients' and the start-up probe's (which
        # connected and left).
        self.assertTrue(wait_until(lambda: len(self.runs()) == 4), self.runs())
        runs = self.runs()
        pids = [int(pid) for pid, _ in runs]
        self.assertEqual(len(set(pids)), 4)
        # Only the standard descriptors go to the command.
        self.assertEqual([extra for _, extra in runs], [""] * 4)
        result = run(["ssh-add", "-l"], env=dict(os.environ, SSH_AUTH_SOCK=bridge.socket), check=False)
        self.assertEqual((result.returncode, result.stdout.strip()), (1, b"The agent has no identities."))
        for client in clients:
            client.close()
        self.assertTrue(wait_until(lambda: not children_of(bridge.proc.pid)), children_of(bridge.proc.pid))
        self.assertFalse(any(exists(pid) for pid in pids))
        self.assertEqual(bridge.stop(), 0)
        self.assertEqual(bridge.stderr, b"")

    def test_a_command_that_ends_or_cannot_run_closes_only_its_client(self):
        bridge = self.start(self.stand_in())
        staying = self.connect(bridge)
        self.assertEqual(staying.request(bytes([11])), EMPTY_LIST_REPLY)
        leaving = self.connect(bridge)
        leaving.send(frame(bytes([99])))
        self.assertEqual(leaving.receive_exactly(1), b"")
        self.assertEqual(staying.request(bytes([11])), EMPTY_LIST_REPLY)
        self.assertEqual(bridge.stop(), 0)
        self.assertEqual(bridge.stderr.decode(), 'keyferry-bridge: the command "%s" ended before answering '
                         '(exit status 3); its client is closed\n' % self.stand_in())

        missing = "/nonexistent/agent-request.exe --stdio"
        bridge = ExecBridge(missing, self.path("missing.sock"))
        self.started.append(bridge)
        self.assertTrue(bridge.ready)
        client = self.connect(bridge)
        client.send(frame(bytes([11])))
        self.assertEqual(client.receive_exactly(1), b"")
        self.assertEqual(bridge.stop(), 0)
        self.assertIn('keyferry-bridge: the command "%s" ended before answering (exit status 127: not found); '
                      'its client is closed\n' % missing, bridge.stderr.decode())

    def test_a_command_that_never_answers_is_ended_within_the_limit(self):
        bridge = self.start("exec sleep 60", ["--timeout", "2"])
        client = self.connect(bridge)
        started = time.monotonic()
        client.send(frame(bytes([11])))
        self.assertEqual(client.receive_exactly(1), b"")
        waited = time.monotonic() - started
        self.assertGreaterEqual(waited, 1.9)
        self.assertLess(waited, 30)
        self.assertTrue(wait_until(lambda: not children_of(bridge.proc.pid)), children_of(bridge.proc.pid))
        self.assertEqual(bridge.stop(), 0)
        self.assertEqual(bridge.stderr.decode(), 'keyferry-bridge: the command "exec sleep 60" did not answer '
                         'within 2 s; its client is closed\n')

    def test_the_bridge_ends_its_commands_when_it_stops(self):
        bridge = self.start(self.stand_in(self.log))
        client = self.connect(bridge)
        self.assertEqual(client.request(bytes([11])), EMPTY_LIST_REPLY)
        pid = int(self.runs()[0][0])
        self.assertEqual(bridge.stop(signal.SIGINT), 0)
        self.assertTrue(wait_until(lambda: not exists(pid)))
        self.assertFalse(os.path.lexists(bridge.socket))

    def test_exec_usage(self):
        listen = self.path("never.sock")
        for args in (["--exec", "cat", "--socket-file", self.path("x"), "--listen", listen],
                     ["--exec", "", "--listen", listen], ["--exec", "cat"], ["--exec"]):
            with self.subTest(args=args):
                result = run([BRIDGE] + args, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"usage: keyferry-bridge", result.stderr)
                self.assertFalse(os.path.lexists(listen))
        result = run([BRIDGE, "--socket-file", self.path("x"), "--exec", "cat", "--listen", listen], check=False)
        self.assertIn(b"--socket-file and --exec exclude each other", result.stderr)
        self.assertIn(b"--exec COMMAND", run([BRIDGE, "--help"]).stdout)


class ExecBridge(ServingProgram):
    """keyferry-bridge --exec COMMAND on a Unix socket until stop()."""

    def __init__(self, command, listen, extra_args=()):
        self.socket = listen
        self.proc = subprocess.Popen([BRIDGE, "--exec", command, "--listen", listen] + list(extra_args),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.ready = wait_for_socket(listen, self.proc)


if __name__ == "__main__":
    unittest.main()
