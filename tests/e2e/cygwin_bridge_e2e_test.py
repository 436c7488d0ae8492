"""Real OpenSSH on Linux against the plug-in inside kphost.exe under Wine,
through its Cygwin/MSYS socket emulation and keyferry-bridge: ssh-add
lists the database's keys, ssh-keygen -Y signs and verifies, ssh logs in
to a throw-away sshd with an RSA key of the database; keyferry-bridge's
errors for bad socket files; its socket's mode; and scripts/demo, with its
own database and with --database FILE, started, used and stopped with
SIGINT, leaving nothing behind.

Run by scripts/test-windows, which sets DISPLAY and WINEPREFIX, with
KEYFERRY_WIN32_BIN (build/win32/bin), KEYFERRY_BRIDGE and KEYFERRY_FIXTURES."""
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
from keyferry_e2e import (BOUND, Sshd, keygen_fingerprint, public_blob_of, read_line, run,  # noqa: E402
                          sha256_fingerprint, sshsig_verify)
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
        if "ready" not in cls.bridge.wait_ready():
            raise AssertionError("bridge did not come up: %r %r" % (cls.bridge.ready_line, cls.bridge.stop()))
        # The keys come with the database, loaded on the host's thread.
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            result = run(["ssh-add", "-l"], env=cls.bridge.env(), check=False)
            if len(result.stdout.splitlines()) == len(DATABASE_KEYS):
                break
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        status, err = cls.bridge.stop()
        cls.host.quit()
        import shutil
        shutil.rmtree(cls.workdir, ignore_errors=True)
        if status != 0:
            raise AssertionError("bridge exit status %d: %s" % (status, err))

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
        for key in DATABASE_KEYS:
            with self.subTest(key=key):
                pub = fixture(key + ".pub")
                signature = data + ".sig"
                if os.path.exists(signature):
                    os.unlink(signature)
                run(["ssh-keygen", "-Y", "sign", "-f", pub, "-n", "file", data], env=self.bridge.env())
                with open(data, "rb") as f:
                    verified = sshsig_verify(pub, signature, f.read(), self.workdir)
                self.assertEqual(verified.returncode, 0, verified.stderr)
                self.assertNotEqual(sshsig_verify(pub, signature, b"something else\n", self.workdir).returncode, 0)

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


class Demo(unittest.TestCase):
    def serve(self, args, keys):
        """Runs scripts/demo with args until its keys (fixture names) are
        listed, then stops it with SIGINT and checks that nothing is left."""
        env = dict(os.environ)
        env.pop("DISPLAY", None)  # headless: the demo brings its own Xvfb
        demo = subprocess.Popen([os.path.join(ROOT, "scripts", "demo")] + args, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=env)
        output = ""
        try:
            while "serving until Ctrl-C" not in output:
                line = read_line(demo.stdout, 300)
                if not line:
                    self.fail("demo ended early:\n" + output)
                output += line
            sock = re.search(r"^SSH_AUTH_SOCK=(\S+); export SSH_AUTH_SOCK$", output, re.M).group(1)
            self.assertIn("demo: starting Xvfb", output)
            expected = sorted(keygen_fingerprint(fixture(k + ".pub")) for k in keys)
            for line in expected:
                self.assertIn(line, output)  # the keys as the demo printed them
            env["SSH_AUTH_SOCK"] = sock
            listed = run(["ssh-add", "-l"], env=env).stdout.decode().splitlines()
            self.assertEqual(sorted(listed), expected)
            # The agent-request.exe command it printed reaches the same keys
            # through the host's "Pageant" window, run from anywhere.
            command = re.search(r"^  (\(cd .* wine agent-request\.exe list\))$", output, re.M).group(1)
            windows = subprocess.run(["bash", "-c", command], cwd="/", stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(windows.returncode, 0, windows.stderr.decode(errors="replace"))
            blobs = sorted(line.split()[0] for line in windows.stdout.decode().splitlines())
            self.assertEqual(blobs, sorted(read_text(fixture(k + ".pub")).split()[1] for k in keys))
            started = processes_below(demo.pid)
            self.assertTrue(started, "the demo started nothing")
            socket_file = os.path.join(os.path.dirname(sock), "cygwin-agent.sock")
            self.assertTrue(os.path.exists(socket_file))
        finally:
            demo.send_signal(signal.SIGINT)
            rest, _ = demo.communicate(timeout=120)
        output += rest.decode(errors="replace")
        self.assertEqual(demo.returncode, 130, output)
        self.assertIn("demo: stopped", output)
        self.assertEqual([p for p in started if alive(p)], [], "processes left behind")
        self.assertFalse(os.path.exists(sock), "the bridge's socket is left")
        self.assertFalse(os.path.exists(socket_file), "the plug-in's socket file is left")
        self.assertFalse(os.path.exists(os.path.dirname(sock)), "the demo's directory is left")

    def test_demo_serves_the_database_and_stops_on_sigint(self):
        self.serve([], DATABASE_KEYS)

    def test_demo_serves_another_database_file(self):
        workdir = tempfile.mkdtemp(prefix="kf-demo-db-")
        database = os.path.join(workdir, "other.txt")
        with open(database, "w") as f:
            f.write("master=other\n[entry]\ntitle=Only DSA 2048\npassword=%s\nattachment=dsa2048-enc.ppk\n"
                    "file=%s\n" % (read_text(fixture("passphrase.txt")), windows_path(fixture("dsa2048-enc.ppk"))))
        try:
            self.serve(["--database", database], ["dsa2048-enc"])
        finally:
            import shutil
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
