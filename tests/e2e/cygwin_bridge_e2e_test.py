"""Real OpenSSH on Linux against the plug-in inside kphost.exe under Wine,
through its Cygwin/MSYS socket emulation and keyferry-bridge: ssh-add
lists the database's keys, ssh-keygen -Y signs and verifies, ssh logs in
to a throw-away sshd with an RSA key of the database; keyferry-bridge's
errors for bad socket files; its socket's mode; and scripts/demo, with its
own database and with --database FILE, started, used and stopped with
SIGINT, leaving nothing behind, also when started with SIGINT ignored and
its output through tee; a second demo told at once that one runs; certified
attachments listed and logging in where sshd trusts only their CA. And
the path of WSL2's default networking, with Wine in WSL's part:
keyferry-bridge --exec "wine agent-request.exe --stdio" (ssh-add, each key
type's signatures, 20 clients at once, the plug-in off and on, a command
that does not exist) and agent-request.exe --stdio on its own.

Run by scripts/test-windows, which sets DISPLAY and WINEPREFIX, with
KEYFERRY_WIN32_BIN (build/win32/bin), KEYFERRY_BRIDGE and KEYFERRY_FIXTURES."""
import ctypes
import os
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
from keyferry_e2e import (BOUND, FAILURE_REPLY, AgentClient, Sshd, frame, keygen_fingerprint,  # noqa: E402
                          public_blob_of, read_line, run, sha256_fingerprint, sshsig_verify)
from winetest import KpHost, wait_for_file, windows_path  # noqa: E402

WIN32_BIN = os.environ.get("KEYFERRY_WIN32_BIN", "")
BRIDGE = os.environ.get("KEYFERRY_BRIDGE", "")
FIXTURES = os.environ.get("KEYFERRY_FIXTURES", "")
DEMO_DATABASE = os.path.join(ROOT, "tests", "fixtures", "demo", "database.txt")
# The keys of the demo database, as puttygen exported their public halves.
DATABASE_KEYS = ["rsa2048", "rsa1024-enc", "dsa1024", "ed25519-enc", "ecdsa256"]


def fixture(name):
    return os.path.join(FIXTURES, name)


def read_text(path):
    with open(path) as f:
        return f.read()


class Bridge:
    """keyferry-bridge for a socket file until stop(); wait_ready() reads
    its ready line."""

    def __init__(self, socket_file, listen):
        self.socket = listen
        self.proc = subprocess.Popen([BRIDGE, "--socket-file", socket_file, "--listen", listen],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.ready_line = ""

    def wait_ready(self):
        self.ready_line = read_line(self.proc.stdout, BOUND)
        return self.ready_line

    def env(self):
        env = dict(os.environ)
        env["SSH_AUTH_SOCK"] = self.socket
        env.pop("SSH_ASKPASS", None)
        return env

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        _, err = self.proc.communicate(timeout=BOUND)
        return self.proc.returncode, err.decode(errors="replace")


def bridge_ready_or_fail(cls):
    """Waits for cls.bridge's ready line; without it, quits cls.host before
    failing: no tearDownClass follows a failed set-up, and a host left
    behind would hold the agent window for every class after this one."""
    if "ready" not in cls.bridge.wait_ready():
        cls.host.quit()
        raise AssertionError("bridge did not come up: %r %r" % (cls.bridge.ready_line, cls.bridge.stop()))


def end_bridge_and_host(cls):
    """A class's end: its bridge (which must exit 0), its host, its folder."""
    status, err = cls.bridge.stop()
    cls.host.quit()
    shutil.rmtree(cls.workdir, ignore_errors=True)
    if status != 0:
        raise AssertionError("bridge exit status %d: %s" % (status, err))


def signs_and_verifies_with_each_key(test, data):
    """ssh-keygen -Y sign of the file data with each database key through
    test's bridge; OpenSSH verifies each signature, and other data fails."""
    for key in DATABASE_KEYS:
        with test.subTest(key=key):
            pub = fixture(key + ".pub")
            signature = data + ".sig"
            if os.path.exists(signature):
                os.unlink(signature)
            run(["ssh-keygen", "-Y", "sign", "-f", pub, "-n", "file", data], env=test.bridge.env())
            with open(data, "rb") as f:
                verified = sshsig_verify(pub, signature, f.read(), test.workdir)
            test.assertEqual(verified.returncode, 0, verified.stderr)
            test.assertNotEqual(sshsig_verify(pub, signature, b"something else\n", test.workdir).returncode, 0)


class ThroughTheBridge(unittest.TestCase):
    """One kphost.exe with the demo database and one bridge for all tests."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="kf-bridge-")
        cls.socket_file = os.path.join(cls.workdir, "host", "cygwin.sock")
        config = "Keyferry_CygwinEnable=1\nKeyferry_BalloonInfo=0\nKeyferry_SockPath=%s\n" % windows_path(
            cls.socket_file)
        # The bridge first: it waits for the socket file the plug-in writes.
        cls.bridge = Bridge(cls.socket_file, os.path.join(cls.workdir, "agent.sock"))
        cls.host = KpHost(WIN32_BIN, os.path.join(cls.workdir, "host"), config_text=config,
                          database_text=read_text(DEMO_DATABASE).replace("../keyfiles/", windows_path(FIXTURES) + "\\"))
        cls.host.state()
        wait_for_file(cls.socket_file)
        bridge_ready_or_fail(cls)
        # The keys come with the database, loaded on the host's thread.
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            result = run(["ssh-add", "-l"], env=cls.bridge.env(), check=False)
            if len(result.stdout.splitlines()) == len(DATABASE_KEYS):
                break
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        end_bridge_and_host(cls)

    def test_bridge_socket_is_the_users_alone(self):
        st = os.lstat(self.bridge.socket)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)

    def test_ssh_add_lists_the_database_keys(self):
        listed = run(["ssh-add", "-l"], env=self.bridge.env()).stdout.decode().splitlines()
        self.assertEqual(sorted(listed), sorted(keygen_fingerprint(fixture(k + ".pub")) for k in DATABASE_KEYS))
        listed = run(["ssh-add", "-L"], env=self.bridge.env()).stdout.decode().splitlines()
        self.assertEqual(sorted(listed), sorted(read_text(fixture(k + ".pub")).strip() for k in DATABASE_KEYS))

    def test_ssh_keygen_signs_and_verifies(self):
        data = os.path.join(self.workdir, "message.txt")
        with open(data, "w") as f:
            f.write("signed inside KeePass, asked from Linux\n")
        signs_and_verifies_with_each_key(self, data)

    def test_ssh_login_with_rsa_ed25519_and_ecdsa_keys_of_the_database(self):
        for key, label in (("rsa2048", "RSA"), ("ed25519-enc", "ED25519"), ("ecdsa256", "ECDSA")):
            with self.subTest(key=key):
                sshd_dir = tempfile.mkdtemp(dir=self.workdir)
                sshd = Sshd(sshd_dir)
                try:
                    pub = fixture(key + ".pub")
                    sshd.authorize([read_text(pub)])
                    result = sshd.ssh(self.bridge.socket, pub)
                    self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace") + sshd.log())
                    self.assertEqual(result.stdout.decode().strip(), "keyferry-login-ok")
                    self.assertIn("Accepted publickey for %s from 127.0.0.1" % sshd.user, sshd.log())
                    self.assertIn(label + " " + sha256_fingerprint(public_blob_of(read_text(pub))), sshd.log())
                finally:
                    sshd.stop()


class CertificateThroughTheBridge(unittest.TestCase):
    """Certified PPK attachments (ssh-keygen -s with a CA made here, then
    puttygen --certificate) in the plug-in, reached through keyferry-bridge:
    ssh-add lists each certificate and its key, and a loopback sshd that
    trusts the CA only (TrustedUserCAKeys, no authorized key) admits a login
    through each certificate, the plain key alone being refused; the same
    through the Windows OpenSSH pipe (keyferry-bridge --exec with
    agent-request.exe --stdio --pipe)."""

    KEYS = [("ed25519", "ED25519"), ("rsa2048", "RSA")]

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="kf-bridge-cert-")
        cls.user = pwd.getpwuid(os.getuid()).pw_name
        cls.ca = os.path.join(cls.workdir, "ca")
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test CA", "-f", cls.ca])
        host_dir = os.path.join(cls.workdir, "host")
        os.makedirs(host_dir)
        empty = os.path.join(cls.workdir, "empty.txt")
        open(empty, "w").close()
        database = ["master=secret"]
        cls.certificates = {}
        for name, _ in cls.KEYS:
            pub = os.path.join(cls.workdir, name + ".pub")
            with open(fixture(name + ".pub")) as f, open(pub, "w") as out:
                out.write(f.read())
            run(["ssh-keygen", "-q", "-s", cls.ca, "-I", name + " through the bridge", "-n", cls.user,
                 "-V", "-5m:+1h", "-z", "7", pub])
            cls.certificates[name] = os.path.join(cls.workdir, name + "-cert.pub")
            run(["puttygen", fixture(name + ".ppk"), "--old-passphrase", empty, "--certificate",
                 cls.certificates[name], "-o", os.path.join(host_dir, name + "-cert.ppk")])
            database += ["[entry]", "title=" + name, "attachment=" + name + "-cert.ppk", "file=" + name + "-cert.ppk"]
        cls.socket_file = os.path.join(host_dir, "cygwin.sock")
        cls.pipe = "keyferry-cert-%d" % os.getpid()
        config = ("Keyferry_CygwinEnable=1\nKeyferry_BalloonInfo=0\nKeyferry_SockPath=%s\n"
                  "Keyferry_PipeEnable=1\nKeyferry_PipeName=%s\n" % (windows_path(cls.socket_file), cls.pipe))
        cls.host = KpHost(WIN32_BIN, host_dir, config_text=config, database_text="\n".join(database) + "\n")
        cls.host.state()
        wait_for_file(cls.socket_file)
        cls.bridge = Bridge(cls.socket_file, os.path.join(cls.workdir, "agent.sock"))
        bridge_ready_or_fail(cls)
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            result = run(["ssh-add", "-l"], env=cls.bridge.env(), check=False)
            if len(result.stdout.splitlines()) == 2 * len(cls.KEYS):
                break
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        end_bridge_and_host(cls)

    def test_ssh_add_lists_each_certificate_and_its_key(self):
        listed = run(["ssh-add", "-L"], env=self.bridge.env()).stdout.decode().splitlines()
        expected = []
        for name, _ in self.KEYS:
            expected.append(" ".join(read_text(fixture(name + ".pub")).split()[:2]))
            expected.append(" ".join(read_text(self.certificates[name]).split()[:2]))
        self.assertEqual(sorted(" ".join(line.split()[:2]) for line in listed), sorted(expected))
        fingerprints = run(["ssh-add", "-l"], env=self.bridge.env()).stdout.decode()
        for name, label in self.KEYS:
            self.assertIn("(%s-CERT)" % label, fingerprints)

    def check_certificate_login(self, socket, name, label):
        """A loopback sshd that trusts the CA alone admits a login through
        the certificate of NAME at the agent SOCKET, and not through the
        plain key."""
        sshd = Sshd(tempfile.mkdtemp(dir=self.workdir), ["TrustedUserCAKeys %s.pub" % self.ca])
        try:
            sshd.authorize([])  # no authorized key at all
            result = sshd.ssh(socket, self.certificates[name])
            self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace") + sshd.log())
            self.assertEqual(result.stdout.decode().strip(), "keyferry-login-ok")
            key_fingerprint = sha256_fingerprint(public_blob_of(read_text(fixture(name + ".pub"))))
            self.assertIn("Accepted publickey for %s from 127.0.0.1" % sshd.user, sshd.log())
            self.assertIn("%s-CERT %s ID %s through the bridge (serial 7)" % (label, key_fingerprint, name),
                          sshd.log())
            # The plain key alone is not authorized: the certificate did it.
            refused = sshd.ssh(socket, fixture(name + ".pub"))
            self.assertNotEqual(refused.returncode, 0)
        finally:
            sshd.stop()

    def test_sshd_trusting_only_the_ca_admits_each_certificate(self):
        for name, label in self.KEYS:
            with self.subTest(key=name):
                self.check_certificate_login(self.bridge.socket, name, label)

    def test_sshd_admits_a_certificate_through_the_pipe(self):
        bridge = ExecBridge(agent_request_command("--stdio", "--pipe", self.pipe),
                            os.path.join(self.workdir, "pipe.sock"))
        try:
            self.assertIn("ready", bridge.wait_ready())
            name, label = self.KEYS[0]
            self.check_certificate_login(bridge.socket, name, label)
        finally:
            status = bridge.stop()
        self.assertEqual(status, (0, ""))


def agent_request_command(*args):
    """The shell words that run agent-request.exe under Wine (WSL's interop
    here) with args."""
    return " ".join(shlex.quote(a) for a in ("wine", os.path.join(WIN32_BIN, "agent-request.exe")) + args)


class ExecBridge(Bridge):
    """keyferry-bridge --exec COMMAND until stop()."""

    def __init__(self, command, listen):
        self.socket = listen
        self.proc = subprocess.Popen([BRIDGE, "--exec", command, "--listen", listen],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.ready_line = ""


class ThroughAgentRequest(unittest.TestCase):
    """One kphost.exe with the demo database (the window channel) and one
    keyferry-bridge --exec "wine agent-request.exe --stdio" for all tests."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="kf-exec-")
        cls.pipe = "keyferry-exec-%d" % os.getpid()
        config = "Keyferry_BalloonInfo=0\nKeyferry_PipeEnable=1\nKeyferry_PipeName=%s\n" % cls.pipe
        cls.host = KpHost(WIN32_BIN, os.path.join(cls.workdir, "host"), config_text=config,
                          database_text=read_text(DEMO_DATABASE).replace("../keyfiles/", windows_path(FIXTURES) + "\\"))
        cls.host.state()
        cls.bridge = ExecBridge(agent_request_command("--stdio"), os.path.join(cls.workdir, "agent.sock"))
        bridge_ready_or_fail(cls)
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            if len(cls.ssh_add("-l").stdout.splitlines()) == len(DATABASE_KEYS):
                break
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        end_bridge_and_host(cls)

    @classmethod
    def ssh_add(cls, *args):
        return run(["ssh-add"] + list(args), env=cls.bridge.env(), check=False)

    def listed(self):
        result = self.ssh_add("-l")
        self.assertEqual(result.returncode, 0, result.stderr)
        return sorted(result.stdout.decode().splitlines())

    def database_fingerprints(self):
        return sorted(keygen_fingerprint(fixture(k + ".pub")) for k in DATABASE_KEYS)

    def test_socket_is_the_users_alone(self):
        self.assertEqual(stat.S_IMODE(os.lstat(self.bridge.socket).st_mode), 0o600)

    def test_ssh_add_lists_the_database_keys(self):
        self.assertEqual(self.listed(), self.database_fingerprints())
        listed = self.ssh_add("-L").stdout.decode().splitlines()
        self.assertEqual(sorted(listed), sorted(read_text(fixture(k + ".pub")).strip() for k in DATABASE_KEYS))

    def test_ssh_keygen_signs_and_verifies_with_each_key_type(self):
        data = os.path.join(self.workdir, "message.txt")
        with open(data, "wb") as f:
            f.write(b"signed inside KeePass, asked from WSL\r\n\x1a\x00\n")
        signs_and_verifies_with_each_key(self, data)

    def test_twenty_clients_at_once(self):
        results = [None] * 20

        def client(i):
            results[i] = self.ssh_add("-l")

        threads = [threading.Thread(target=client, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        expected = self.database_fingerprints()
        for i, result in enumerate(results):
            with self.subTest(client=i):
                self.assertIsNotNone(result)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(result.stdout.decode().splitlines()), expected)

    def test_plugin_off_and_on(self):
        self.host.ok("menu 2")
        try:
            self.assertEqual(self.host.state()[1], 0)
            result = self.ssh_add("-l")
            self.assertNotEqual(result.returncode, 0, result.stdout)
            # agent-request.exe's words, then the bridge's, on its stderr.
            direct = run(["wine", os.path.join(WIN32_BIN, "agent-request.exe"), "--stdio"], input=frame(bytes([11])),
                         check=False)
            self.assertEqual((direct.returncode, direct.stdout), (1, b""))
            self.assertIn(b'agent-request: no agent window (class and title "Pageant")', direct.stderr)
        finally:
            self.host.ok("menu 2")
        self.assertEqual(self.host.state()[1], 1)
        self.assertEqual(self.listed(), self.database_fingerprints())
        # The bridge told of the closed client (its stderr is read at its end).
        status, err = self.bridge.stop()
        type(self).bridge = ExecBridge(agent_request_command("--stdio"), os.path.join(self.workdir, "agent.sock"))
        self.assertIn("ready", self.bridge.wait_ready())
        self.assertEqual(status, 0)
        self.assertIn('keyferry-bridge: the command "%s" ended before answering (exit status 1); its client is '
                      'closed' % agent_request_command("--stdio"), err)
        self.assertEqual(self.listed(), self.database_fingerprints())

    def test_a_command_that_does_not_exist(self):
        for command in (agent_request_command("--stdio").replace("agent-request.exe", "no-such-program.exe"),
                        "/nonexistent/agent-request.exe --stdio"):
            with self.subTest(command=command):
                bridge = ExecBridge(command, os.path.join(self.workdir, "missing.sock"))
                self.assertIn("ready", bridge.wait_ready())
                result = run(["ssh-add", "-l"], env=bridge.env(), check=False)
                self.assertNotEqual(result.returncode, 0)
                status, err = bridge.stop()
                self.assertEqual(status, 0)
                self.assertIn('keyferry-bridge: the command "%s" ended before answering (exit status' % command, err)
        # The working bridge still serves.
        self.assertEqual(self.listed(), self.database_fingerprints())

    def test_agent_request_stdio_framing(self):
        listing = frame(bytes([11]))
        too_large = frame(bytes([11]) + bytes(9000))  # more than the 8192-byte mapping holds
        direct = run(["wine", os.path.join(WIN32_BIN, "agent-request.exe"), "--stdio"],
                     input=listing + too_large + listing, check=False)
        self.assertEqual(direct.returncode, 0, direct.stderr)
        out = direct.stdout
        first_length = 4 + int.from_bytes(out[:4], "big")
        first = out[:first_length]
        self.assertEqual(first[4], 12)
        self.assertEqual(int.from_bytes(first[5:9], "big"), len(DATABASE_KEYS))
        self.assertEqual(out[first_length:], FAILURE_REPLY + first)
        # Through the bridge, the same bytes.
        client = AgentClient(self.bridge.socket)
        try:
            self.assertEqual(client.request(bytes([11])), first)
        finally:
            client.close()
        # A request cut short by the end of input.
        cut = run(["wine", os.path.join(WIN32_BIN, "agent-request.exe"), "--stdio"], input=listing + b"\0\0\0\x05\x0b",
                  check=False)
        self.assertEqual((cut.returncode, cut.stdout), (1, first))
        self.assertIn(b"agent-request: the input ended within a request", cut.stderr)

    def test_agent_request_stdio_over_the_pipe(self):
        listing = frame(bytes([11]))
        window = run(["wine", os.path.join(WIN32_BIN, "agent-request.exe"), "--stdio"], input=listing).stdout
        too_large = frame(bytes([11]) + bytes(256 * 1024))  # more than an agent takes
        pipe = run(["wine", os.path.join(WIN32_BIN, "agent-request.exe"), "--stdio", "--pipe", self.pipe],
                   input=listing + too_large + listing + listing, check=False)
        self.assertEqual(pipe.returncode, 0, pipe.stderr)
        self.assertEqual(pipe.stdout, window + FAILURE_REPLY + window + window)
        # ssh-add through the bridge and the pipe.
        bridge = ExecBridge(agent_request_command("--stdio", "--pipe", self.pipe),
                            os.path.join(self.workdir, "pipe.sock"))
        self.assertIn("ready", bridge.wait_ready())
        listed = run(["ssh-add", "-l"], env=bridge.env(), check=False)
        self.assertEqual(bridge.stop(), (0, ""))
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(sorted(listed.stdout.decode().splitlines()), self.database_fingerprints())
        # A pipe nobody serves: what to switch on.
        missing = run(["wine", os.path.join(WIN32_BIN, "agent-request.exe"), "--stdio", "--pipe", "nobody-" + self.pipe],
                      input=listing, check=False)
        self.assertEqual((missing.returncode, missing.stdout), (1, b""))
        self.assertIn(b"no agent serves \\\\.\\pipe\\nobody-", missing.stderr)
        self.assertIn(b"Enable Windows OpenSSH agent (named pipe)", missing.stderr)


class BridgeErrors(unittest.TestCase):
    def test_bad_socket_files_are_named(self):
        workdir = tempfile.mkdtemp(prefix="kf-bridge-")
        listen = os.path.join(workdir, "agent.sock")
        # (A file that does not exist yet is waited for: bridge_e2e_test.py.)
        cases = [  # (file name, content or "dir" for a directory, expected words)
            ("a directory", "dir", "Is a directory"),
            ("empty", b"", "is empty"),
            ("no-prefix", b"socket 1234\x00", "does not start with"),
            ("no-port", b"!<socket > s 00000000-00000000-00000000-00000000\x00", "no valid port"),
            ("big-port", b"!<socket >70000 s 00000000-00000000-00000000-00000000\x00", "no valid port"),
            ("dgram", b"!<socket >1234 d 00000000-00000000-00000000-00000000\x00", "stream socket"),
            ("short-word", b"!<socket >1234 s 0000000-00000000-00000000-00000000\x00", "malformed secret"),
            ("three-words", b"!<socket >1234 s 00000000-00000000-00000000\x00", "malformed secret"),
            ("trailing", b"!<socket >1234 s 00000000-00000000-00000000-00000000\x00x", "after the secret"),
        ]
        for name, content, words in cases:
            with self.subTest(case=name):
                path = os.path.join(workdir, name)
                if content == "dir":
                    os.mkdir(path)
                else:
                    with open(path, "wb") as f:
                        f.write(content)
                result = run([BRIDGE, "--socket-file", path, "--listen", listen], check=False)
                self.assertEqual(result.returncode, 1)
                err = result.stderr.decode()
                self.assertIn(path, err)
                self.assertIn(words, err)
                self.assertFalse(os.path.exists(listen), "a socket was left behind")


def processes_below(pid):
    """Every live process descended from pid."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


DEMO = os.path.join(ROOT, "scripts", "demo")
DEMO_PREFIX = os.path.join(ROOT, "build", "demo", "wineprefix")  # the demo's own, without WINEPREFIX


def demo_env(**changes):
    """The environment of a headless demo (it brings its own Xvfb)."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


PR_SET_PDEATHSIG = 1


def end_with_this_test():
    """A demo gets SIGTERM (and stops what it started) when this test's
    process dies, even by the runner's SIGKILL at its time limit."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def default_sigint():
    """Whatever this test inherited (a CI job may ignore SIGINT), as a
    terminal starts a command."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def demo_start(ignored):
    """How a demo starts: SIGINT at its default but for the signals
    ignored, as nohup or "demo &" in a script leave them."""
    def start():
        end_with_this_test()
        default_sigint()
        for number in ignored:
            signal.signal(number, signal.SIG_IGN)
    return start


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def wine_processes_of(prefix):
    """The live processes whose environment names prefix as WINEPREFIX."""
    wanted = b"WINEPREFIX=" + os.path.abspath(prefix).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if wanted in environment and alive(int(entry)):
            found.append(int(entry))
    return found


class DemoRun:
    """scripts/demo in a process group of its own, as a terminal runs a
    command; with tee, its output goes through "| tee LOG" in the same
    group. end() ends it on every path: SIGINT to the group as Ctrl-C sends
    it, then SIGKILL to the group and to whatever the demo started."""

    def __init__(self, args, env, tee=None, ignored=()):
        self.seen = set()
        self.output = ""
        self.tee = None
        self.proc = subprocess.Popen([DEMO] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                     process_group=0, preexec_fn=demo_start(ignored))
        if tee:
            self.tee = subprocess.Popen(["tee", tee], stdin=self.proc.stdout, stdout=subprocess.DEVNULL,
                                        process_group=self.proc.pid, preexec_fn=default_sigint)
            self.proc.stdout.close()
            self.log = tee

    def watch(self):
        self.seen.update(processes_below(self.proc.pid))

    def read_until(self, text, bound=300):
        """The output until a line holding text; fails when the demo ends first."""
        deadline = time.monotonic() + bound
        while text not in self.output:
            self.watch()
            if self.tee:
                with open(self.log, errors="replace") as f:
                    self.output = f.read()
                if text in self.output:
                    break
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("no %r from the demo:\n%s" % (text, self.output))
                time.sleep(0.2)
                continue
            line = read_line(self.proc.stdout, max(0.1, deadline - time.monotonic()))
            if not line:
                raise AssertionError("no %r from the demo:\n%s" % (text, self.output))
            self.output += line
        self.watch()
        return self.output

    def interrupt(self, bound=120, number=signal.SIGINT):
        """Ctrl-C: SIGINT (or number) to the group; the demo's exit code, or
        None when it did not end within bound seconds. Reads the rest of its
        output (without tee)."""
        self.watch()
        os.killpg(self.proc.pid, number)
        try:
            if self.tee:
                self.proc.wait(timeout=bound)
            else:
                rest, _ = self.proc.communicate(timeout=bound)
                self.output += rest.decode(errors="replace")
        except subprocess.TimeoutExpired:
            return None
        return self.proc.returncode

    def left_behind(self):
        return sorted(p for p in self.seen if alive(p))

    def end(self):
        if self.proc.poll() is None:
            self.interrupt()
        for group_or_process in [-self.proc.pid] + self.left_behind():
            try:
                os.kill(group_or_process, signal.SIGKILL)
            except OSError:
                pass
        self.proc.wait()
        if self.tee:
            self.tee.wait()
        elif self.proc.stdout:
            self.proc.stdout.close()


class Demo(unittest.TestCase):
    def check_printed_command(self, output, keys, **env_changes):
        """The agent-request.exe command the demo printed reaches its keys
        through the host's "Pageant" window, run from anywhere."""
        command = re.search(r"^  (\(cd .* wine agent-request\.exe list\))$", output, re.M).group(1)
        windows = subprocess.run(["bash", "-c", command], cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=120, env=demo_env(WINEPREFIX=None, **env_changes))
        self.assertEqual(windows.returncode, 0, windows.stderr.decode(errors="replace"))
        blobs = sorted(line.split()[0] for line in windows.stdout.decode().splitlines())
        self.assertEqual(blobs, sorted(read_text(fixture(k + ".pub")).split()[1] for k in keys))

    def check_keys(self, output, keys):
        """The keys as the demo printed them and as ssh-add -l lists them
        through its socket; the socket."""
        sock = re.search(r"^SSH_AUTH_SOCK=(\S+); export SSH_AUTH_SOCK$", output, re.M).group(1)
        expected = sorted(keygen_fingerprint(fixture(k + ".pub")) for k in keys)
        for line in expected:
            self.assertIn(line, output)
        listed = run(["ssh-add", "-l"], env=demo_env(SSH_AUTH_SOCK=sock)).stdout.decode().splitlines()
        self.assertEqual(sorted(listed), expected)
        return sock

    def serve(self, args, keys, while_serving=None, stop=signal.SIGINT, ignored=()):
        """Runs scripts/demo with args (and the signals ignored) until its
        keys (fixture names) are listed, then stops it with the signal stop
        and checks that nothing is left."""
        demo = DemoRun(args, demo_env(), ignored=ignored)
        try:
            output = demo.read_until("serving until Ctrl-C")
            self.assertIn("demo: starting Xvfb", output)
            sock = self.check_keys(output, keys)
            self.check_printed_command(output, keys)
            self.assertTrue(demo.seen, "the demo started nothing")
            socket_file = os.path.join(os.path.dirname(sock), "cygwin-agent.sock")
            self.assertTrue(os.path.exists(socket_file))
            if while_serving:
                while_serving(demo, output, keys)
            status = demo.interrupt(number=stop)
            output = demo.output
            self.assertEqual(status, 128 + stop, output)
            self.assertIn("demo: stopped", output)
            self.assertEqual(demo.left_behind(), [], "processes left behind")
            self.assertFalse(os.path.exists(sock), "the bridge's socket is left")
            self.assertFalse(os.path.exists(socket_file), "the plug-in's socket file is left")
            self.assertFalse(os.path.exists(os.path.dirname(sock)), "the demo's directory is left")
            return output
        finally:
            demo.end()

    def test_demo_serves_the_database_and_stops_on_sigint(self):
        self.serve([], DATABASE_KEYS)

    def test_demo_exec_serves_through_agent_request_stdio(self):
        output = self.serve(["--exec"], DATABASE_KEYS)
        self.assertIn("demo: starting keyferry-bridge --exec wine ", output)
        self.assertIn("agent-request.exe --stdio", output)

    def test_second_demo_says_at_once_that_one_runs(self):
        def second_demo(first, output, keys):
            serving = [p for p in first.seen if alive(p) and command_line(p).startswith(
                ("build/win32/bin/kphost.exe", "build/native/bin/keyferry-bridge"))]
            self.assertEqual(len(serving), 2, "the first demo's host and bridge")
            second = DemoRun([], demo_env())
            try:
                started = time.monotonic()
                try:
                    rest, _ = second.proc.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    self.fail("the second demo did not end within 30 s")
                self.assertEqual(second.proc.returncode, 1)
                self.assertIn("demo: a demo already runs in the Wine prefix %s (process %d)" %
                              (os.environ["WINEPREFIX"], first.proc.pid), rest.decode(errors="replace"))
                print("    the second demo ended after %.1f s" % (time.monotonic() - started))
            finally:
                second.end()
            # The first one's host and bridge serve on.
            self.assertEqual([p for p in serving if alive(p)], serving, "the first demo lost its host or bridge")
            self.check_keys(output, keys)
            self.check_printed_command(output, keys)
        self.serve([], DATABASE_KEYS, while_serving=second_demo)

    def test_demo_serves_another_database_file_and_stops_on_sigterm_ignored_at_its_start(self):
        workdir = tempfile.mkdtemp(prefix="kf-demo-db-")
        database = os.path.join(workdir, "other.txt")
        with open(database, "w") as f:
            f.write("master=other\n[entry]\ntitle=Only DSA 2048\npassword=%s\nattachment=dsa2048-enc.ppk\n"
                    "file=%s\n" % (read_text(fixture("passphrase.txt")), windows_path(fixture("dsa2048-enc.ppk"))))
        try:
            self.serve(["--database", database], ["dsa2048-enc"], stop=signal.SIGTERM,
                       ignored=(signal.SIGINT, signal.SIGTERM))
        finally:
            import shutil
            shutil.rmtree(workdir, ignore_errors=True)

    def test_demo_tells_and_answers_the_plugins_message_box(self):
        """Headless, nobody sees the plug-in's box for a key that does not
        open: the demo tells it, answers it and serves the other keys."""
        import shutil
        workdir = tempfile.mkdtemp(prefix="kf-demo-box-")
        database = os.path.join(workdir, "boxes.txt")
        with open(database, "w") as f:
            f.write("[entry]\ntitle=Wrong password\npassword=not the passphrase\nattachment=ed25519-enc.ppk\n"
                    "file=%s\n" % windows_path(fixture("ed25519-enc.ppk")))
            f.write("[entry]\ntitle=Right password\npassword=%s\nattachment=dsa2048-enc.ppk\nfile=%s\n" %
                    (read_text(fixture("passphrase.txt")), windows_path(fixture("dsa2048-enc.ppk"))))
        try:
            output = self.serve(["--database", database], ["dsa2048-enc"])
            told = re.findall(r"^demo: kphost.exe showed a message box, answered OK: (.*)$", output, re.M)
            self.assertEqual(len(told), 1, output)
            self.assertTrue(told[0].startswith("Error while loading key ed25519-enc.ppk (entry Wrong password): "),
                            told[0])
            self.assertGreater(len(told[0]), len("Error while loading key ed25519-enc.ppk (entry Wrong password): "))
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    def test_demo_stops_on_ctrl_c_through_tee_with_sigint_ignored(self):
        """Started as nohup leaves it (SIGINT ignored) in its own Wine prefix
        and TMPDIR, its output through "| tee LOG": Ctrl-C ends tee and the
        demo, which still stops everything it started and removes its run
        folder. Its printed command works from a shell with another
        TMPDIR."""
        import shutil
        workdir = tempfile.mkdtemp(prefix="kf-demo-tee-")
        tmpdir = os.path.join(workdir, "tmp")
        os.mkdir(tmpdir)
        try:
            demo = DemoRun([], demo_env(WINEPREFIX=None, TMPDIR=tmpdir), tee=os.path.join(workdir, "log"),
                           ignored=(signal.SIGINT,))
            try:
                output = demo.read_until("serving until Ctrl-C")
                sock = self.check_keys(output, DATABASE_KEYS)
                run_dir = os.path.dirname(sock)
                self.assertEqual(os.path.dirname(run_dir), tmpdir)
                self.check_printed_command(output, DATABASE_KEYS, TMPDIR=None)
                other = os.path.join(workdir, "other-tmp")
                os.mkdir(other)
                self.check_printed_command(output, DATABASE_KEYS, TMPDIR=other)
                self.assertTrue(wine_processes_of(DEMO_PREFIX), "no Wine process in the demo's prefix")
                status = demo.interrupt()
                self.assertEqual(demo.tee.wait(timeout=10), -signal.SIGINT, "tee outlived Ctrl-C")
                self.assertEqual(status, 130, "the demo did not stop on SIGINT")
                self.assertEqual(demo.left_behind(), [], "processes left behind")
                self.assertEqual(wine_processes_of(DEMO_PREFIX), [], "Wine processes left in the demo's prefix")
                self.assertFalse(os.path.exists(run_dir), "the demo's run folder is left")
            finally:
                demo.end()
        finally:
            for pid in wine_processes_of(DEMO_PREFIX):
                os.kill(pid, signal.SIGKILL)
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
