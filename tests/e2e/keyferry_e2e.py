"""Shared pieces of the end-to-end tests: the agent under test, a small agent
protocol client of our own, OpenSSH's programs run against the agent, a
throw-away sshd on 127.0.0.1, a stand-in for the plug-in's Cygwin socket
emulation (for keyferry-bridge), and the hostile start-up conditions both
programs are tried under.

Every wait is bounded (BOUND seconds) so that a broken peer fails a test
instead of hanging it. Everything lives in a temporary directory that the
test removes.
"""
import base64
import hashlib
import os
import pwd
import resource
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

AGENT = os.environ.get("KEYFERRY_AGENT", "")
BRIDGE = os.environ.get("KEYFERRY_BRIDGE", "")
FIXTURES = os.environ.get("KEYFERRY_FIXTURES", "")
SSHD = "/usr/sbin/sshd"
BOUND = 60.0

# Agent protocol message numbers.
SSH_AGENT_FAILURE = 5
SSH_AGENT_SUCCESS = 6
SSH1_AGENTC_REQUEST_RSA_IDENTITIES = 1
SSH1_AGENT_RSA_IDENTITIES_ANSWER = 2
SSH2_AGENTC_REQUEST_IDENTITIES = 11
SSH2_AGENT_IDENTITIES_ANSWER = 12
SSH2_AGENTC_SIGN_REQUEST = 13
SSH2_AGENT_SIGN_RESPONSE = 14
SSH_AGENT_RSA_SHA2_256 = 2
SSH_AGENT_RSA_SHA2_512 = 4

FAILURE_REPLY = bytes([0, 0, 0, 1, SSH_AGENT_FAILURE])


def fixture(name):
    return os.path.join(FIXTURES, name)


def run(args, env=None, input=None, check=True):
    """Runs a program to its end (bounded) and returns the CompletedProcess."""
    result = subprocess.run(args, env=env, input=input, capture_output=True, timeout=BOUND)
    if check and result.returncode != 0:
        raise AssertionError("%s exited %d\nstdout: %s\nstderr: %s" % (
            " ".join(args), result.returncode, result.stdout.decode(errors="replace"),
            result.stderr.decode(errors="replace")))
    return result


def wait_until(condition, bound=BOUND):
    """Polls condition until it holds or the bound runs out; its last value."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def read_text(path):
    with open(path) as f:
        return f.read()


def process_ended(pid):
    """True when pid is gone or a zombie (a reparented child nobody reaped)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


# --- hostile start-up conditions ---------------------------------------------

# Which of standard input, output and error are closed when a program starts
# (a service manager, "cmd <&- >&-").
CLOSED_DESCRIPTOR_CASES = [(0,), (1,), (2,), (0, 1), (0, 2), (1, 2), (0, 1, 2)]


def closing(descriptors, then=None):
    """A preexec_fn that closes descriptors in the child just before exec
    (after then(), if given)."""
    def close():
        if then:
            then()
        for fd in descriptors:
            os.close(fd)
    return close


def special_files(workdir):
    """[(kind, path, the reason a program gives)] for files that are not
    regular, made in workdir. Nobody writes to the FIFO: a plain open for
    reading would wait for ever."""
    fifo = os.path.join(workdir, "fifo")
    os.mkfifo(fifo)
    link = os.path.join(workdir, "link-to-fifo")
    os.symlink(fifo, link)
    directory = os.path.join(workdir, "directory")
    os.mkdir(directory)
    bound = os.path.join(workdir, "unix-socket")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(bound)
    return [("FIFO", fifo, "not a regular file"),
            ("symbolic link to a FIFO", link, "not a regular file"),
            ("directory", directory, "Is a directory"),
            ("character device", "/dev/null", "not a regular file"),
            ("endless device", "/dev/zero", "not a regular file"),
            ("socket", bound, "not a regular file")]


def raise_own_descriptor_limit(wanted):
    """Lets this test process hold wanted descriptors (its clients and
    stand-ins), as far as the hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard),
                                                    hard))


def low_soft_descriptor_limit(soft):
    """A preexec_fn: the soft descriptor limit at soft, the hard one kept."""
    def lower():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return lower


def cpu_seconds(pid):
    """User and system CPU time of a process so far, from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# --- wire encoding -----------------------------------------------------------

def u32(value):
    return struct.pack(">I", value)


def string(data):
    if isinstance(data, str):
        data = data.encode()
    return u32(len(data)) + data


def frame(payload):
    return u32(len(payload)) + payload


def mpint(value):
    """A non-negative integer as an SSH mpint: a leading zero byte where the
    top bit is set, no bytes for zero."""
    return string(value.to_bytes((value.bit_length() + 8) // 8, "big") if value else b"")


def puttygen_numbers(text_path):
    """The numbers of a key as puttygen -O text dumps them, by their names
    (public_modulus, private_p, ...)."""
    numbers = {}
    with open(text_path) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            value = value.strip('"')
            if value.startswith("0x"):
                numbers[name] = int(value, 16)
    return numbers


def rsa_add_fields(text_path, comment):
    """The fields of an SSH-2 add request after its type byte for the RSA
    key in puttygen's text dump: name, n, e, d, iqmp, p, q, comment."""
    number = puttygen_numbers(text_path)
    return string("ssh-rsa") + b"".join(mpint(number[k]) for k in (
        "public_modulus", "public_exponent", "private_exponent", "private_inverse_q_mod_p",
        "private_p", "private_q")) + string(comment)


class Reader:
    """Reads SSH wire fields from bytes; every read checks its bounds."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("field runs past the end")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def byte(self):
        return self.take(1)[0]

    def string(self):
        return self.take(self.u32())

    def ssh1_integer(self):
        bits = struct.unpack(">H", self.take(2))[0]
        return int.from_bytes(self.take((bits + 7) // 8), "big")

    def at_end(self):
        return self.pos == len(self.data)


def public_blob_of(pub_line):
    """The key blob of an OpenSSH public key line."""
    return base64.b64decode(pub_line.split()[1])


def sha256_fingerprint(blob):
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


def keygen_fingerprint(pub_path, hash_name="sha256"):
    """ssh-keygen -l of a public key file: "bits fingerprint comment (TYPE)"."""
    return run(["ssh-keygen", "-l", "-E", hash_name, "-f", pub_path]).stdout.decode().strip()


def sshsig_verify(pub_path, signature_path, message, workdir):
    """ssh-keygen -Y verify of an armored signature file over message (bytes)
    for the key of pub_path, namespace "file", through an allowed_signers
    file in workdir; the CompletedProcess (returncode 0: verified)."""
    with open(pub_path) as f:
        key = " ".join(f.read().split()[:2])
    signers = os.path.join(workdir, "allowed_signers")
    with open(signers, "w") as f:
        f.write("tester@keyferry " + key + "\n")
    return run(["ssh-keygen", "-Y", "verify", "-f", signers, "-I", "tester@keyferry", "-n", "file",
                "-s", signature_path], input=message, check=False)


# --- the agent under test ----------------------------------------------------

def agent_key_arguments(keys):
    """Command-line arguments for keys: each a file name, or a pair (file,
    passphrase file); a passphrase file applies to the keys after it."""
    args = []
    for key in keys:
        if isinstance(key, tuple):
            args += ["--passphrase-file", key[1], "--key", key[0]]
        else:
            args += ["--key", key]
    return args


def agent_environment():
    """The test's environment without anything that could answer a prompt."""
    env = dict(os.environ)
    for name in ("SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "DISPLAY", "SSH_AUTH_SOCK", "SSH_AGENT_PID"):
        env.pop(name, None)
    return env


class ServingProgram:
    """A program under test that serves until stop(): its process (proc,
    standard output and error piped) and what it wrote (stdout, stderr)."""

    stdout = b""
    stderr = b""

    def running(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM):
        """Signals the program and waits for it; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        self.stdout += out or b""
        self.stderr += err or b""
        return self.proc.returncode


class Agent(ServingProgram):
    """keyferry-agent in the foreground (-D), serving a socket in workdir
    until stop(). It runs in a session of its own: no terminal to ask on."""

    def __init__(self, workdir, keys=(), socket_name="agent.sock", extra_args=(), env=None, preexec_fn=None):
        self.socket = os.path.join(workdir, socket_name)
        args = [AGENT, "-D", "--socket", self.socket] + agent_key_arguments(keys) + list(extra_args)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env or agent_environment(), start_new_session=True,
                                     preexec_fn=preexec_fn)
        self.ready_line = read_line(self.proc.stdout, BOUND)

    def env(self):
        env = dict(os.environ)
        env["SSH_AUTH_SOCK"] = self.socket
        env.pop("DISPLAY", None)
        env.pop("SSH_ASKPASS", None)
        return env


def read_line(stream, bound):
    """One line from a pipe, or what came before it closed or the bound ran out."""
    fd = stream.fileno()
    selector = selectors.DefaultSelector()
    selector.register(fd, selectors.EVENT_READ)
    line = b""
    deadline = time.monotonic() + bound
    try:
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                break
            chunk = os.read(fd, 1)
            if not chunk:
                break
            line += chunk
    finally:
        selector.close()
    return line.decode(errors="replace")


class AgentClient:
    """A client of our own that speaks the agent protocol byte by byte."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # A blocking connect waits while the listen queue is full, as real
        # clients do; a timed one would fail with EAGAIN at once.
        self.sock.connect(path)
        self.sock.settimeout(BOUND)

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def receive_exactly(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                break
            out += chunk
        return out

    def reply(self):
        """The next framed reply, length field included."""
        head = self.receive_exactly(4)
        if len(head) < 4:
            return head
        return head + self.receive_exactly(struct.unpack(">I", head)[0])

    def request(self, payload):
        self.send(frame(payload))
        return self.reply()

    def closed_by_peer(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def ssh2_identities(self):
        """[(blob, comment)] from a type 11 request."""
        reply = self.request(bytes([SSH2_AGENTC_REQUEST_IDENTITIES]))
        r = Reader(reply[4:])
        if r.byte() != SSH2_AGENT_IDENTITIES_ANSWER:
            raise AssertionError("identity list refused: %r" % reply)
        keys = [(r.string(), r.string().decode(errors="replace")) for _ in range(r.u32())]
        if not r.at_end():
            raise AssertionError("bytes after the identity list")
        return keys

    def ssh1_identities(self):
        """[(bits, exponent, modulus, comment)] from a type 1 request."""
        reply = self.request(bytes([SSH1_AGENTC_REQUEST_RSA_IDENTITIES]))
        r = Reader(reply[4:])
        if r.byte() != SSH1_AGENT_RSA_IDENTITIES_ANSWER:
            raise AssertionError("SSH-1 identity list refused: %r" % reply)
        keys = []
        for _ in range(r.u32()):
            bits = r.u32()
            exponent = r.ssh1_integer()
            modulus = r.ssh1_integer()
            keys.append((bits, exponent, modulus, r.string().decode(errors="replace")))
        if not r.at_end():
            raise AssertionError("bytes after the SSH-1 identity list")
        return keys

    def sign(self, blob, data, flags=None):
        """The signature blob of a type 13 request, or None on failure."""
        payload = bytes([SSH2_AGENTC_SIGN_REQUEST]) + string(blob) + string(data)
        if flags is not None:
            payload += u32(flags)
        reply = self.request(payload)
        if reply == FAILURE_REPLY:
            return None
        r = Reader(reply[4:])
        if r.byte() != SSH2_AGENT_SIGN_RESPONSE:
            raise AssertionError("unexpected sign reply %r" % reply[:16])
        signature = r.string()
        if not r.at_end():
            raise AssertionError("bytes after the signature")
        return signature


# --- a test sshd ---------------------------------------------------------------

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sshd:
    """sshd in the foreground on 127.0.0.1 with its own config and host key;
    it accepts the keys written to authorized_keys for the current user."""

    def __init__(self, workdir, extra_config=(), host_key_type="ed25519"):
        self.workdir = workdir
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.host_key = os.path.join(workdir, "sshd_host_" + host_key_type)
        run(["ssh-keygen", "-q", "-t", host_key_type, "-N", "", "-C", "test host", "-f", self.host_key])
        self.authorized_keys = os.path.join(workdir, "authorized_keys")
        open(self.authorized_keys, "w").close()
        self.log_path = os.path.join(workdir, "sshd.log")
        # sshd run as root insists on its privilege separation directory.
        if os.getuid() == 0 and not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for _ in range(5):
            self.port = free_port()
            if self._start(extra_config):
                break
        else:
            raise AssertionError("sshd did not start:\n" + self.log())
        self.known_hosts = os.path.join(workdir, "known_hosts")
        with open(self.host_key + ".pub") as f, open(self.known_hosts, "w") as out:
            out.write("[127.0.0.1]:%d %s\n" % (self.port, " ".join(f.read().split()[:2])))

    def _start(self, extra_config):
        config = os.path.join(self.workdir, "sshd_config")
        with open(config, "w") as f:
            # sshd takes the first value of a keyword: the test's own lines
            # come first, so that they may override the defaults below.
            f.write("\n".join(list(extra_config) + [
                "Port %d" % self.port,
                "ListenAddress 127.0.0.1",
                "HostKey %s" % self.host_key,
                "AuthorizedKeysFile %s" % self.authorized_keys,
                "PidFile none",
                "StrictModes no",
                "UsePAM no",
                "PermitRootLogin prohibit-password",
                "PubkeyAuthentication yes",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "AllowAgentForwarding no",
                "AllowTcpForwarding no",
                "X11Forwarding no",
                "PrintMotd no",
                "LogLevel VERBOSE",
            ]) + "\n")
        self.log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdout=self.log_file, stderr=self.log_file)
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.log_file.close()
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    if s.recv(4) == b"SSH-":
                        return True
            except OSError:
                time.sleep(0.05)
        self.stop()
        return False

    def authorize(self, pub_lines):
        with open(self.authorized_keys, "w") as f:
            for line in pub_lines:
                f.write(line.strip() + "\n")

    def ssh(self, agent_socket, identity_pub, extra_options=()):
        """Logs in with the agent key matching identity_pub and runs a
        command; returns the CompletedProcess."""
        args = ["ssh", "-F", "/dev/null",
                "-o", "IdentityAgent=" + agent_socket,
                "-o", "IdentitiesOnly=yes", "-i", identity_pub,
                "-o", "BatchMode=yes",
                "-o", "PasswordAuthentication=no",
                "-o", "KbdInteractiveAuthentication=no",
                "-o", "StrictHostKeyChecking=yes",
                "-o", "UserKnownHostsFile=" + self.known_hosts,
                "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "ConnectTimeout=30",
                "-p", str(self.port)]
        for option in extra_options:
            args += ["-o", option]
        args += ["%s@127.0.0.1" % self.user, "echo", "keyferry-login-ok"]
        env = dict(os.environ)
        env.pop("SSH_AUTH_SOCK", None)
        return run(args, env=env, check=False)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.log_file.closed:
            self.log_file.close()


# --- keyferry-bridge and a stand-in for the plug-in's emulation -----------------

EMPTY_LIST_REPLY = bytes([0, 0, 0, 5, SSH2_AGENT_IDENTITIES_ANSWER, 0, 0, 0, 0])


class CygwinAgentStandIn:
    """The plug-in's Cygwin/MSYS socket emulation as keyferry-bridge meets
    it: a TCP listener on 127.0.0.1 named by a socket file (port and
    secret); it echoes the secret, answers the credentials with its own and
    then answers every framed request with an empty identity list. With
    stall=True it takes the secret and never answers."""

    def __init__(self, workdir, stall=False):
        self.secret = os.urandom(16)
        self.stall = stall
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.socket_file = os.path.join(workdir, "cygwin-agent.sock")
        self.write_socket_file()
        self.connections = []
        self.lock = threading.Lock()
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def socket_file_bytes(self):
        # Upper-case digits, as the plug-in (and Cygwin itself) writes them.
        words = ["%08X" % struct.unpack("<I", self.secret[4 * k:4 * k + 4])[0] for k in range(4)]
        return b"!<socket >%d s %s\x00" % (self.port, "-".join(words).encode())

    def write_socket_file(self):
        """(Re)writes a good socket file in place of whatever is there."""
        temporary = self.socket_file + ".new"
        with open(temporary, "wb") as f:
            f.write(self.socket_file_bytes())
        os.replace(temporary, self.socket_file)

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if self.stopping:
                    conn.close()
                    return
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            secret = receive_exactly(conn, 16)
            if self.stall or secret != self.secret:
                receive_exactly(conn, 1)  # until the bridge gives up
                return
            conn.sendall(secret)
            receive_exactly(conn, 12)
            conn.sendall(struct.pack("<III", os.getpid(), os.getuid(), os.getgid()))
            while True:
                head = receive_exactly(conn, 4)
                if len(head) < 4:
                    return
                length = struct.unpack(">I", head)[0]
                if len(receive_exactly(conn, length)) < length:
                    return
                conn.sendall(EMPTY_LIST_REPLY)
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        with self.lock:
            self.stopping = True
            for conn in self.connections:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.listener.close()


def receive_exactly(sock, n):
    """Up to n bytes from a blocking socket: fewer when it ends first."""
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def listening(path):
    """True when something accepts on the Unix socket at path."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


def wait_for_socket(path, proc, bound=BOUND):
    """Waits until a program (proc) listens on the Unix socket at path;
    False when it ends or the bound runs out first."""
    return wait_until(lambda: proc.poll() is not None or listening(path), bound) and proc.poll() is None


class Bridge(ServingProgram):
    """keyferry-bridge between a socket file and a Unix socket until stop().
    Its readiness is seen on the socket, so that it may start with
    standard output closed."""

    def __init__(self, socket_file, listen, extra_args=(), preexec_fn=None):
        self.socket = listen
        self.proc = subprocess.Popen([BRIDGE, "--socket-file", socket_file, "--listen", listen] + list(extra_args),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.ready = wait_for_socket(listen, self.proc)


# --- test base ---------------------------------------------------------------------

class ProgramTestCase(unittest.TestCase):
    """Gives each test a temporary directory and stops what it started (in
    started, last first) and closes its clients."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="kf-e2e-")
        self.started = []
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        for thing in reversed(self.started):
            thing.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.workdir, name)


class AgentTestCase(ProgramTestCase):
    """keyferry-agent under test."""

    def setUp(self):
        if not AGENT or not os.access(AGENT, os.X_OK):
            self.fail("KEYFERRY_AGENT does not name the agent program")
        super().setUp()

    def start_agent(self, keys=(), socket_name="agent.sock", extra_args=(), env=None, preexec_fn=None):
        agent = Agent(self.workdir, keys, socket_name, extra_args, env, preexec_fn)
        self.started.append(agent)
        if "ready" not in agent.ready_line:
            status = agent.stop()
            self.fail("agent did not come up (status %s): %r, stderr %r" % (
                status, agent.ready_line, agent.stderr))
        return agent

    def connect(self, agent):
        """A client of our own on the agent's socket, closed after the test."""
        client = AgentClient(agent.socket)
        self.clients.append(client)
        return client

    def start_sshd(self, extra_config=()):
        sshd = Sshd(self.workdir, extra_config)
        self.started.append(sshd)
        return sshd

    def write(self, name, data, mode=0o600):
        path = self.path(name)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def ssh_keygen(self, name, key_type, bits=None, comment=None):
        """A new OpenSSH private key file (no passphrase); returns its path."""
        path = self.path(name)
        args = ["ssh-keygen", "-q", "-t", key_type, "-N", "", "-C", comment or name, "-f", path]
        if bits:
            args += ["-b", str(bits)]
        run(args)
        return path
