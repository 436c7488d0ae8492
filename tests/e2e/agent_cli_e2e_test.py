"""keyferry-agent as a user of ssh-agent expects it: eval-able start-up in
the background and -k, keys that fail to load stopping the start, passphrases
from a file, a terminal or SSH_ASKPASS, lock and unlock, and keys with a
lifetime. No passphrase may appear in anything the agent writes."""
import os
import pty
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from keyferry_e2e import (AGENT, BOUND, CLOSED_DESCRIPTOR_CASES, FAILURE_REPLY, AgentClient, AgentTestCase,
                          agent_environment, closing, fixture, frame, keygen_fingerprint, listening, process_ended,
                          public_blob_of, read_text, rsa_add_fields, run, special_files, string, u32, wait_until)

PASSPHRASE = "fixture-passphrase"
PASS = fixture("passphrase.txt")
LOCK_PASSWORD = "lock words 42"

SUCCESS_REPLY = bytes([0, 0, 0, 1, 6])
EMPTY_LIST_REPLY = bytes([0, 0, 0, 5, 12, 0, 0, 0, 0])
EMPTY_SSH1_LIST_REPLY = bytes([0, 0, 0, 5, 2, 0, 0, 0, 0])


class CliTestCase(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.outputs = []          # everything the agent wrote, searched for passphrases
        self.background = []       # pids of agents that went into the background

    def tearDown(self):
        for pid in self.background:
            if not process_ended(pid):
                os.kill(pid, signal.SIGTERM)
                wait_until(lambda: process_ended(pid), 10)
        for agent in self.started:
            if hasattr(agent, "proc"):
                agent.stop()
                self.outputs.append(agent.stderr)
        for output in self.outputs:
            for secret in (PASSPHRASE, LOCK_PASSWORD, "horse"):
                self.assertNotIn(secret.encode(), output)
        super().tearDown()

    def env(self, **extra):
        env = agent_environment()
        env["TMPDIR"] = self.workdir
        env.update(extra)
        return env

    def agent_run(self, args, env=None):
        """keyferry-agent run to its end without a terminal."""
        result = subprocess.run([AGENT] + args, capture_output=True, timeout=BOUND, env=env or self.env(),
                                start_new_session=True)
        self.outputs += [result.stdout, result.stderr]
        return result

    def askpass(self, name, answers):
        """An SSH_ASKPASS program that gives the answers in turn (the last
        one again once they run out) and notes each prompt."""
        state = self.path(name + ".count")
        script = "\n".join([
            "#!/bin/sh",
            'echo "$1" >> %s.prompts' % self.path(name),
            "n=$(cat %s 2>/dev/null || echo 0)" % state,
            "echo $((n + 1)) > %s" % state,
            "case $n in",
        ] + ["  %d) echo '%s' ;;" % (i, a) for i, a in enumerate(answers[:-1])] + [
            "  *) echo '%s' ;;" % answers[-1],
            "esac",
        ]) + "\n"
        return self.write(name, script, 0o700)

    def prompts(self, name):
        try:
            return read_text(self.path(name) + ".prompts").splitlines()
        except FileNotFoundError:
            return []


class Background(CliTestCase):
    def test_eval_then_ssh_add_then_kill(self):
        script = 'eval "$("$0" --key "$1" --passphrase-file "$2" --key "$3")" >/dev/null && ' \
                 'ssh-add -l && echo "pid=$SSH_AGENT_PID" && echo "socket=$SSH_AUTH_SOCK"'
        result = subprocess.run(["sh", "-c", script, AGENT, fixture("rsa2048.ppk"), PASS, fixture("dsa1024-enc.ppk")],
                                capture_output=True, timeout=BOUND, env=self.env(), start_new_session=True)
        self.outputs += [result.stdout, result.stderr]
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        values = dict(line.split("=", 1) for line in lines if "=" in line and line.split("=")[0] in ("pid", "socket"))
        pid = int(values["pid"])
        self.background.append(pid)
        self.assertEqual(sorted(lines[:2]), sorted([keygen_fingerprint(fixture("rsa2048.pub")),
                                                     keygen_fingerprint(fixture("dsa1024-enc.pub"))]))
        # The ready line went to standard error, naming the child.
        self.assertIn("ready on %s, pid %d" % (values["socket"], pid), result.stderr.decode())

        socket_dir = os.path.dirname(values["socket"])
        self.assertEqual(os.path.dirname(socket_dir), self.workdir)
        self.assertEqual(stat.S_IMODE(os.stat(socket_dir).st_mode), 0o700)
        self.assertTrue(stat.S_ISSOCK(os.lstat(values["socket"]).st_mode))

        killed = self.agent_run(["-k"], env=self.env(SSH_AGENT_PID=str(pid), SSH_AUTH_SOCK=values["socket"]))
        self.assertEqual(killed.returncode, 0, killed.stderr)
        self.assertEqual(killed.stdout.decode(), "unset SSH_AUTH_SOCK;\nunset SSH_AGENT_PID;\n"
                                                 "echo Agent pid %d killed;\n" % pid)
        self.assertTrue(wait_until(lambda: process_ended(pid)))
        self.assertTrue(wait_until(lambda: not os.path.exists(socket_dir)))

    def test_a_relative_socket_path_is_removed_at_exit(self):
        # The background agent leaves its directory for /; the socket it
        # made relative to the directory it started in goes all the same.
        os.mkdir(self.path("tmp"))
        script = 'cd "$1" && eval "$("$0" -a tmp/rel.sock --key "$2")" >/dev/null && ' \
                 'echo "pid=$SSH_AGENT_PID" && echo "socket=$SSH_AUTH_SOCK" && ssh-add -l && ' \
                 'eval "$("$0" -k)" >/dev/null'
        result = subprocess.run(["sh", "-c", script, AGENT, self.workdir, fixture("rsa2048.ppk")],
                                capture_output=True, timeout=BOUND, env=self.env(), start_new_session=True)
        self.outputs += [result.stdout, result.stderr]
        self.assertEqual(result.returncode, 0, result.stderr)
        values = dict(line.split("=", 1) for line in result.stdout.decode().splitlines() if "=" in line)
        pid = int(values["pid"])
        self.background.append(pid)
        socket_path = os.path.join(self.workdir, "tmp", "rel.sock")
        self.assertIn(keygen_fingerprint(fixture("rsa2048.pub")), result.stdout.decode())
        self.assertTrue(wait_until(lambda: process_ended(pid)))
        self.assertTrue(wait_until(lambda: not os.path.lexists(socket_path)))
        self.assertEqual(os.listdir(self.path("tmp")), [])
        self.assertEqual(values["socket"], socket_path)  # what clients elsewhere can use

    def test_shell_syntax(self):
        # (arguments, SHELL, C shell expected)
        for args, shell, csh in ([], "/bin/bash", False), (["-c"], "/bin/bash", True), ([], "/bin/tcsh", True), \
                                (["-s"], "/bin/csh", False):
            with self.subTest(args=args, shell=shell):
                result = self.agent_run(args, env=self.env(SHELL=shell))
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.decode().splitlines()
                if csh:
                    self.assertRegex(lines[0], r"^setenv SSH_AUTH_SOCK \S+/agent\.\d+;$")
                    self.assertRegex(lines[1], r"^setenv SSH_AGENT_PID \d+;$")
                    pid = int(lines[1].split()[2].rstrip(";"))
                else:
                    self.assertRegex(lines[0], r"^SSH_AUTH_SOCK=\S+/agent\.\d+; export SSH_AUTH_SOCK;$")
                    self.assertRegex(lines[1], r"^SSH_AGENT_PID=\d+; export SSH_AGENT_PID;$")
                    pid = int(lines[1].split("=")[1].split(";")[0])
                self.background.append(pid)
                self.assertEqual(lines[2], "echo Agent pid %d;" % pid)
                killed = self.agent_run(["-k"] + args, env=self.env(SHELL=shell, SSH_AGENT_PID=str(pid)))
                self.assertIn("unsetenv SSH_AGENT_PID;" if csh else "unset SSH_AGENT_PID;", killed.stdout.decode())
                self.assertTrue(wait_until(lambda: process_ended(pid)))

    def test_closed_standard_descriptors(self):
        """Started with some of 0, 1 and 2 closed, in the foreground and in
        the background, the agent serves until it is told to stop."""
        for foreground in (True, False):
            for closed in CLOSED_DESCRIPTOR_CASES:
                with self.subTest(foreground=foreground, closed=closed):
                    socket_path = self.path("closed-%s-%s.sock" % (foreground, "".join(map(str, closed))))
                    args = [AGENT] + (["-D"] if foreground else []) + ["--socket", socket_path]
                    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env(),
                                            start_new_session=True, preexec_fn=closing(closed))
                    self.addCleanup(end_process, proc)
                    # The parent of a background agent exits 0 once it has forked.
                    self.assertTrue(wait_until(lambda: listening(socket_path) or proc.poll() not in (
                        (None,) if foreground else (None, 0))), "no socket")
                    if not listening(socket_path):
                        self.fail("the agent ended: %r" % (proc.communicate(timeout=BOUND),))
                    client = AgentClient(socket_path)
                    pid = serving_process(socket_path)
                    self.background.append(pid)
                    try:
                        for _ in range(3):
                            self.assertEqual(client.request(bytes([11])), EMPTY_LIST_REPLY)
                    finally:
                        client.close()
                    self.assertFalse(process_ended(pid))
                    os.kill(pid, signal.SIGTERM)
                    self.assertTrue(wait_until(lambda: process_ended(pid)))
                    out, err = proc.communicate(timeout=BOUND)
                    self.outputs += [out, err]
                    self.assertEqual(proc.returncode, 0, err)
                    self.assertFalse(os.path.lexists(socket_path))
                    if not foreground and 1 not in closed:
                        self.assertIn(b"SSH_AGENT_PID=%d;" % pid, out)

    def test_kill_without_an_agent(self):
        result = self.agent_run(["-k"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"SSH_AGENT_PID is not set", result.stderr)

    def test_kill_refuses_what_is_not_a_good_pid(self):
        """Values that kill(2) would take for "every process", "init" or a
        process group once cut to a pid_t, tried in a PID namespace of their
        own with a bystander process beside: ssh-agent's message, status 1,
        nothing signalled."""
        namespace = pid_namespace_command()
        if namespace is None:
            self.skipTest("no PID namespace can be made here (unshare --pid needs root or user namespaces)")
        script = ('sleep 300 & bystander=$!; "$0" -k; echo "status=$?"; '
                  'kill -0 $bystander 2>/dev/null && echo bystander-alive; kill $bystander')
        # (SSH_AGENT_PID, why it is refused)
        cases = [("4294967295", "too large"), ("4294967297", "too large"), ("4294967294", "too large"),
                 ("2147483648", "too large"), ("99999999999999999999", "too large"), ("-1", "too small"),
                 ("-2", "too small"), ("0", "too small"), ("1", "too small"), ("", "invalid"), ("12x", "invalid")]
        for value, why in cases:
            with self.subTest(value=value):
                result = subprocess.run(namespace + ["sh", "-c", script, AGENT], capture_output=True,
                                        timeout=BOUND, env=self.env(SSH_AGENT_PID=value))
                self.outputs += [result.stdout, result.stderr]
                self.assertEqual(result.stdout.decode().splitlines(), ["status=1", "bystander-alive"])
                self.assertEqual(result.stderr.decode(), 'keyferry-agent: SSH_AGENT_PID="%s", which is not a good '
                                                         'PID: %s\n' % (value, why))


def end_process(proc):
    """Kills proc if it still runs and collects it."""
    if proc.poll() is None:
        proc.kill()
    proc.communicate()


def serving_process(socket_path):
    """The live process started with socket_path in its arguments (the
    socket's own credentials name the process that listened, which is the
    parent for an agent that went into the background)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                arguments = f.read().split(b"\0")
        except OSError:
            continue
        if socket_path.encode() in arguments and not process_ended(int(entry)):
            return int(entry)
    raise AssertionError("no process serves " + socket_path)


def pid_namespace_command():
    """The unshare command line that runs a program as init of a new PID
    namespace (so that a stray kill(-1) cannot reach beyond it), or None."""
    for command in (["unshare", "--pid", "--fork", "--mount-proc"],
                    ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]):
        try:
            if subprocess.run(command + ["true"], capture_output=True, timeout=BOUND).returncode == 0:
                return command
        except OSError:
            return None
    return None


class VersionThreeFiles(CliTestCase):
    def test_puttygen_version_3_files_load_with_their_passphrase_files(self):
        # The default-parameter file (Argon2id, 8 MiB, 13 passes), one with
        # four lanes, and a plain one holding the same key as another.
        agent = self.start_agent([(fixture("rsa2048-v3-default.ppk"), PASS), (fixture("dsa1024-v3-argon2d.ppk"), PASS),
                                  fixture("dsa1024-v3.ppk")])
        self.assertIn("2 SSH-2 keys and 0 SSH-1 keys: ", agent.ready_line)
        listed = run(["ssh-add", "-L"], env=agent.env()).stdout.decode().splitlines()
        self.assertEqual(sorted(key.split()[1] for key in listed),
                         sorted(read_text(fixture(name)).split()[1] for name in ("rsa2048.pub", "dsa1024.pub")))
        self.assertEqual(agent.stop(), 0)


class StartUpFailures(CliTestCase):
    def failing_key_cases(self):
        """(name, --key arguments, what the message says after the file name)."""
        wrong = self.write("wrong.txt", "not the passphrase\n")
        plain = read_text(fixture("rsa2048.ppk"))
        mac_at = plain.index("Private-MAC: ") + len("Private-MAC: ")
        flipped = "0" if plain[mac_at] != "0" else "1"
        damaged = self.write("damaged.ppk", plain[:mac_at] + flipped + plain[mac_at + 1:])
        truncated = self.write("truncated.ppk", plain[:len(plain) // 2])
        headless = self.write("headless.ppk", plain[:plain.index("Public-Lines")])
        version4 = self.write("version4.ppk", plain.replace("PuTTY-User-Key-File-2", "PuTTY-User-Key-File-4"))
        os.mkdir(self.path("a-directory"))
        ed448_ppk = self.path("ed448.ppk")
        run(["puttygen", "-t", "ed448", "-C", "new", "-o", ed448_ppk, "--new-passphrase", fixture("empty.txt"),
             "--ppk-param", "version=2"])
        ed25519_openssh = self.ssh_keygen("id_ed25519", "ed25519")
        # The right passphrase, then a zero byte and more: not cut at the zero.
        zero_byte = self.write("zero-byte.txt", PASSPHRASE.encode() + b"\x00tail\n")
        ecdsa_openssh = self.ssh_keygen("id_ecdsa", "ecdsa", 384)
        ecdsa_pem = self.path("ecdsa.pem")
        run(["puttygen", fixture("ecdsa256.ppk"), "--old-passphrase", fixture("empty.txt"), "-O", "private-openssh",
             "-o", ecdsa_pem])
        no_passphrase = ("Could not load private key: the key is encrypted and no passphrase was given "
                         "(use --passphrase-file, or start the agent on a terminal or with SSH_ASKPASS set)")
        convert = "convert it to PPK: puttygen FILE -O private -o FILE.ppk"
        empty = self.write("empty.txt", "\n")
        version3 = read_text(fixture("rsa2048-v3-argon2id.ppk"))
        beyond = []
        for what, line, value, limit in [
                ("memory", "Argon2-Memory: 64", "Argon2-Memory: 524288",
                 "its Argon2-Memory is above the limit of 262144 KiB (256 MiB)"),
                ("memory x passes", "Argon2-Memory: 64\nArgon2-Passes: 2", "Argon2-Memory: 262144\nArgon2-Passes: 9",
                 "its Argon2-Memory times Argon2-Passes is above the limit of 2097152 KiB-passes "
                 "(256 MiB x 8, 8 MiB x 256)"),
                ("lanes", "Argon2-Parallelism: 1", "Argon2-Parallelism: 17",
                 "its Argon2-Parallelism is above the limit of 16 lanes"),
                ("salt", "Argon2-Salt: ", "Argon2-Salt: 00", "its Argon2-Salt is not 8 to 64 bytes long "
                                                            "(16 to 128 hexadecimal digits)")]:
            self.assertIn(line, version3)
            edited = version3.replace(line, value, 1)
            if what == "salt":
                start = edited.index("Argon2-Salt: 00") + len("Argon2-Salt: 00")
                edited = edited[:start] + edited[edited.index("\n", start):]
            beyond.append(("Argon2 %s beyond the limit" % what,
                           ["--passphrase-file", PASS, "--key", self.write("beyond-%d.ppk" % len(beyond), edited)],
                           "Could not load private key: " + limit))
        new_key = ("only RSA, DSA, ECDSA and ED25519 keys are supported: make one with puttygen -t ed25519 -o NEW.ppk "
                   "(and put its public key on the servers)")
        special = [("%s as the key file" % kind, ["--key", path], "cannot read the key file: " + reason)
                   for kind, path, reason in special_files(self.workdir)]
        special += [("%s as the passphrase file" % kind, ["--passphrase-file", path, "--key", fixture("rsa1024-enc.ppk")],
                     "cannot read the passphrase file (--passphrase-file number 1): " + reason)
                    for kind, path, reason in special_files(tempfile.mkdtemp(dir=self.workdir))]
        return special + beyond + [
            ("zero byte in the passphrase file", ["--passphrase-file", zero_byte, "--key", fixture("rsa1024-enc.ppk")],
             "the passphrase file (--passphrase-file number 1) holds a zero byte, which a passphrase cannot contain"),
            ("empty passphrase file", ["--passphrase-file", empty, "--key", fixture("rsa2048-v3-argon2id.ppk")],
             "Could not load private key: the key is encrypted and the passphrase file (--passphrase-file number 1) "
             "is empty"),
            ("missing file", ["--key", self.path("missing.ppk")],
             "cannot read the key file: No such file or directory"),
            ("directory", ["--key", self.path("a-directory")], "cannot read the key file: Is a directory"),
            ("no passphrase", ["--key", fixture("rsa1024-enc.ppk")], no_passphrase),
            ("passphrase file after the key", ["--key", fixture("ssh1-2048-enc.key"), "--passphrase-file", PASS],
             "Could not load private key: the key is encrypted and no passphrase was given (--passphrase-file gives "
             "the passphrase of the --key files after it; this --key comes before it)"),
            ("wrong passphrase", ["--passphrase-file", wrong, "--key", fixture("rsa1024-enc.ppk")],
             "Could not load private key: wrong passphrase"),
            ("wrong SSH-1 passphrase", ["--passphrase-file", wrong, "--key", fixture("ssh1-2048-enc.key")],
             "Could not load private key: wrong passphrase"),
            ("unreadable passphrase file", ["--passphrase-file", self.path("nothing"),
                                            "--key", fixture("rsa1024-enc.ppk")],
             "cannot read the passphrase file (--passphrase-file number 1): No such file or directory"),
            ("damaged", ["--key", damaged], "Could not load private key: the file is damaged (MAC failed)"),
            ("truncated", ["--key", truncated], "Could not load private key: the file is damaged (file format error)"),
            ("no public part", ["--key", headless], "Couldn't load private key (file format error)"),
            ("PPK version 4", ["--key", version4],
             "Couldn't load private key (not a PuTTY SSH-2 private key): it is a PPK file of a format version "
             "this agent does not read (1, 2 and 3 are read)"),
            ("wrong passphrase, version 3", ["--passphrase-file", wrong, "--key", fixture("rsa2048-v3-argon2id.ppk")],
             "Could not load private key: wrong passphrase"),
            ("Ed448 PPK", ["--key", ed448_ppk],
             "Couldn't load private key (file format error): it holds an ssh-ed448 key; " + new_key),
            ("OpenSSH Ed25519", ["--key", ed25519_openssh], "Wrong key format: it is an OpenSSH key file; " + convert),
            ("OpenSSH ECDSA", ["--key", ecdsa_openssh], "Wrong key format: it is an OpenSSH key file; " + convert),
            ("OpenSSH PEM ECDSA", ["--key", ecdsa_pem], "Wrong key format: it is an OpenSSH key file; " + convert),
            ("OpenSSH", ["--key", fixture("rsa2048-openssh-new.key")], "Wrong key format: it is an OpenSSH key file; "
             + convert),
            ("OpenSSH PEM", ["--key", fixture("rsa2048-openssh.pem")], "Wrong key format: it is an OpenSSH key file; "
             + convert),
            ("ssh.com", ["--key", fixture("rsa2048-sshcom.key")], "Wrong key format: it is an ssh.com key file; "
             + convert),
            ("public key", ["--key", fixture("rsa2048.pub")],
             "Wrong key format: it is a public key; give the private key file"),
            ("not a key", ["--key", fixture("rsa2048.txt")],
             "Wrong key format: only PuTTY (.ppk, versions 1 to 3) and SSH-1 private key files are read"),
        ]

    def test_each_failure_is_named_and_the_agent_does_not_start(self):
        for name, args, reason in self.failing_key_cases():
            with self.subTest(case=name):
                socket_path = self.path("never.sock")
                result = self.agent_run(["-D", "--socket", socket_path, "--key", fixture("dsa1024.ppk")] + args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertFalse(os.path.lexists(socket_path))
                key_file = args[args.index("--key") + 1]
                lines = result.stderr.decode().splitlines()
                self.assertEqual(lines, ["keyferry-agent: %s: %s" % (key_file, reason),
                                         "keyferry-agent: 1 of 2 key files not loaded; "
                                         "not starting (--keep-going serves the others)"])

    def test_keep_going_serves_what_loaded(self):
        missing = self.path("missing.ppk")
        plain = read_text(fixture("rsa1024.ppk"))
        version4 = self.write("version4.ppk", plain.replace("PuTTY-User-Key-File-2", "PuTTY-User-Key-File-4"))
        agent = self.start_agent([missing, fixture("rsa2048.ppk"), version4,
                                  (fixture("dsa2048-enc.ppk"), PASS)], extra_args=["--keep-going"])
        self.assertIn("2 SSH-2 keys and 0 SSH-1 keys (2 key files not loaded): ", agent.ready_line)
        listed = run(["ssh-add", "-L"], env=agent.env()).stdout.decode().splitlines()
        self.assertEqual(sorted(listed), sorted([read_text(fixture("rsa2048.pub")).strip(),
                                                 read_text(fixture("dsa2048-enc.pub")).strip()]))
        self.assertEqual(agent.stop(), 0)
        errors = agent.stderr.decode().splitlines()
        self.assertEqual([line.split(": ")[1] for line in errors], [missing, version4])

    def test_duplicates_count_once_and_paths_may_hold_colons(self):
        odd = self.path("with: colon and space.ppk")
        shutil.copy(fixture("rsa2048.ppk"), odd)
        agent = self.start_agent([fixture("rsa2048.ppk"), odd, fixture("rsa1024.ppk"),
                                  (fixture("rsa1024-same-enc.ppk"), PASS), fixture("ssh1-1024.key"),
                                  fixture("ssh1-1024.key")])
        self.assertIn("2 SSH-2 keys and 1 SSH-1 key: ", agent.ready_line)
        named = agent.ready_line.strip().split(": ", 2)[2].split("; ")
        self.assertEqual(named[:2], [keygen_fingerprint(fixture("rsa2048.pub")),
                                     keygen_fingerprint(fixture("rsa1024.pub"))])
        self.assertEqual(len(named), 3)
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(agent.stderr, b"")

    def test_the_old_colon_form_does_not_show_what_follows_the_colon(self):
        result = self.agent_run(["-D", "--key", fixture("rsa1024-enc.ppk") + ":correct horse"])
        self.assertEqual(result.returncode, 1)
        self.assertIn(("keyferry-agent: %s:... (a passphrase cannot follow the file name; use --passphrase-file)"
                       % fixture("rsa1024-enc.ppk")).encode(), result.stderr)


class Prompts(CliTestCase):
    def run_on_terminal(self, key, answers):
        """The agent in the foreground on a new pseudo-terminal, answering
        each passphrase prompt in turn; returns (transcript, exit status)."""
        socket_path = self.path("pty.sock")
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execve(AGENT, [AGENT, "-D", "--socket", socket_path, "--key", key], agent_environment())
            finally:
                os._exit(127)
        transcript = b""
        deadline = time.monotonic() + BOUND
        answered = 0
        status = None
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 0.1)
                if ready:
                    try:
                        chunk = os.read(fd, 4096)
                    except OSError:
                        chunk = b""
                    if not chunk:
                        break
                    transcript += chunk
                    prompts = transcript.count(b"Enter passphrase for ") + transcript.count(b"Bad passphrase, try again for ")
                    if prompts > answered and transcript.endswith(b": ") and answered < len(answers):
                        os.write(fd, answers[answered].encode() + b"\n")  # echo is off before the prompt shows
                        answered += 1
                    if b"ready on" in transcript and transcript.endswith(b"\n"):
                        listed = run(["ssh-add", "-l"], env=dict(agent_environment(), SSH_AUTH_SOCK=socket_path))
                        transcript += b"[listed] " + listed.stdout
                        os.kill(pid, signal.SIGTERM)
            _, status = os.waitpid(pid, 0)
        finally:
            os.close(fd)
            if status is None:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        self.outputs.append(transcript)
        return transcript.decode(errors="replace"), os.waitstatus_to_exitcode(status)

    def test_right_passphrase_on_the_second_try(self):
        key = fixture("rsa1024-enc.ppk")
        transcript, status = self.run_on_terminal(key, ["wrong", PASSPHRASE])
        self.assertEqual(status, 0, transcript)
        self.assertIn("Enter passphrase for %s: " % key, transcript)
        self.assertIn("Bad passphrase, try again for %s: " % key, transcript)
        self.assertIn("[listed] " + keygen_fingerprint(fixture("rsa1024-enc.pub")), transcript)
        self.assertNotIn("wrong", transcript)  # nothing typed is echoed

    def test_three_wrong_passphrases_fail(self):
        key = fixture("ssh1-2048-enc.key")
        transcript, status = self.run_on_terminal(key, ["one", "two", "three", PASSPHRASE])
        self.assertEqual(status, 1, transcript)
        self.assertEqual(transcript.count("Bad passphrase, try again for %s: " % key), 2)
        self.assertIn("keyferry-agent: %s: Could not load private key: wrong passphrase (3 tries)" % key, transcript)
        self.assertNotIn("ready", transcript)
        for typed in ("one", "two", "three"):
            self.assertNotIn(typed, transcript.replace("Enter", ""))

    def test_askpass_without_a_terminal(self):
        ask = self.askpass("askpass", ["wrong", PASSPHRASE])
        env = self.env(SSH_ASKPASS=ask)
        agent = self.start_agent([fixture("dsa2048-enc.ppk")], env=env)
        self.assertIn("1 SSH-2 key and 0 SSH-1 keys: " + keygen_fingerprint(fixture("dsa2048-enc.pub")),
                      agent.ready_line)
        self.assertEqual(self.prompts("askpass"), ["Enter passphrase for %s: " % fixture("dsa2048-enc.ppk"),
                                                   "Bad passphrase, try again for %s: " % fixture("dsa2048-enc.ppk")])
        self.outputs.append(agent.ready_line.encode())

    def test_askpass_reads_a_version_3_file(self):
        key = fixture("dsa1024-v3-argon2d.ppk")
        ask = self.askpass("askpass3", ["wrong", PASSPHRASE])
        agent = self.start_agent([key], env=self.env(SSH_ASKPASS=ask))
        self.assertIn("1 SSH-2 key and 0 SSH-1 keys: " + keygen_fingerprint(fixture("dsa1024.pub")), agent.ready_line)
        self.assertEqual(self.prompts("askpass3"), ["Enter passphrase for %s: " % key,
                                                    "Bad passphrase, try again for %s: " % key])
        self.outputs.append(agent.ready_line.encode())

    def test_askpass_that_cannot_run(self):
        not_executable = self.write("not-executable", "#!/bin/sh\necho words\n", 0o600)
        for program, reason in [(self.path("no-such-askpass"), "No such file or directory"),
                                (not_executable, "Permission denied")]:
            with self.subTest(program=program):
                result = self.agent_run(["-D", "--key", fixture("rsa1024-enc.ppk")],
                                        env=self.env(SSH_ASKPASS=program))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode().splitlines()[0],
                                 "keyferry-agent: %s: Could not load private key: the key is encrypted and the "
                                 "SSH_ASKPASS program (%s) could not be run: %s"
                                 % (fixture("rsa1024-enc.ppk"), program, reason))

    def test_askpass_cancelled(self):
        cancel = self.write("cancel", "#!/bin/sh\nexit 1\n", 0o700)
        result = self.agent_run(["-D", "--key", fixture("rsa1024-enc.ppk")], env=self.env(SSH_ASKPASS=cancel))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"the key is encrypted and no passphrase was given", result.stderr)


class LockAndLifetime(CliTestCase):
    def setUp(self):
        super().setUp()
        self.agent = self.start_agent([fixture("rsa2048.ppk"), fixture("ssh1-1024.key")])
        self.rsa_blob = public_blob_of(read_text(fixture("rsa2048.pub")))

    def ssh_add(self, *args, password=None):
        env = self.agent.env()
        if password is not None:
            env["SSH_ASKPASS"] = self.askpass("askpass-" + str(len(self.outputs)), [password])
            env["SSH_ASKPASS_REQUIRE"] = "force"
        result = subprocess.run(["ssh-add"] + list(args), capture_output=True, timeout=BOUND, env=env,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        return result

    def listed(self):
        return self.ssh_add("-l").stdout.decode().splitlines()

    def test_ssh_add_lock_and_unlock(self):
        client = self.connect(self.agent)
        self.assertEqual(client.request(bytes([23]) + string(LOCK_PASSWORD)), FAILURE_REPLY)  # not locked
        self.assertEqual(self.ssh_add("-x", password=LOCK_PASSWORD).returncode, 0)

        locked = self.ssh_add("-l")
        self.assertEqual(locked.returncode, 1)
        self.assertIn(b"no identities", locked.stdout)
        self.assertEqual(client.request(bytes([11])), EMPTY_LIST_REPLY)
        self.assertEqual(client.request(bytes([1])), EMPTY_SSH1_LIST_REPLY)
        self.assertIsNone(client.sign(self.rsa_blob, b"data"))
        self.assertEqual(client.request(bytes([22]) + string("again")), FAILURE_REPLY)
        self.assertEqual(client.request(bytes([19])), FAILURE_REPLY)
        self.assertNotEqual(self.ssh_add(self.ssh_keygen("id_rsa", "rsa", 1024)).returncode, 0)

        # Wrong passwords keep it locked, each try slower than the one before.
        self.assertNotEqual(self.ssh_add("-X", password="not it").returncode, 0)
        started = time.monotonic()
        for wrong in ("", LOCK_PASSWORD + " ", LOCK_PASSWORD[:-1]):
            self.assertEqual(client.request(bytes([23]) + string(wrong)), FAILURE_REPLY)
        self.assertGreaterEqual(time.monotonic() - started, 0.2 + 0.3 + 0.4 - 0.05)
        self.assertEqual(client.request(bytes([11])), EMPTY_LIST_REPLY)

        self.assertEqual(self.ssh_add("-X", password=LOCK_PASSWORD).returncode, 0)
        self.assertEqual(self.listed(), [keygen_fingerprint(fixture("rsa2048.pub"))])
        self.assertIsNotNone(client.sign(self.rsa_blob, b"data"))
        self.assertEqual(len(client.ssh1_identities()), 1)

    def test_wrong_unlocks_hold_only_their_own_connection(self):
        self.assertEqual(self.ssh_add("-x", password=LOCK_PASSWORD).returncode, 0)
        guesser = self.connect(self.agent)
        # 30 wrong unlocks in one write: their replies take 25 s to come.
        guesser.send(frame(bytes([23]) + string("wrong")) * 30)
        other = self.connect(self.agent)
        for _ in range(3):
            self.assertEqual(other.request(bytes([11])), EMPTY_LIST_REPLY)
        answered = b""
        guesser.sock.setblocking(False)
        try:
            while True:
                chunk = guesser.sock.recv(4096)
                if not chunk:
                    break
                answered += chunk
        except BlockingIOError:
            pass
        self.assertLess(len(answered), 30 * len(FAILURE_REPLY))
        self.assertEqual(answered, FAILURE_REPLY * (len(answered) // len(FAILURE_REPLY)))
        # A stop signal is acted on at once, not after the waits.
        self.assertEqual(self.agent.stop(), 0)
        guesser.sock.setblocking(True)
        rest = guesser.receive_exactly(30 * len(FAILURE_REPLY))
        self.assertLess(len(answered + rest), 30 * len(FAILURE_REPLY))

    def test_lifetime_removes_the_key(self):
        short = self.ssh_keygen("short", "rsa", 1024)
        kept = self.ssh_keygen("kept", "dsa")
        added = time.monotonic()
        self.assertEqual(self.ssh_add("-t", "2", short).returncode, 0)
        # Removed and added again without a lifetime: it stays.
        self.assertEqual(self.ssh_add("-t", "2", kept).returncode, 0)
        self.assertEqual(self.ssh_add("-d", kept).returncode, 0)
        self.assertEqual(self.ssh_add(kept).returncode, 0)
        self.assertIn(keygen_fingerprint(short + ".pub"), self.listed())
        self.assertTrue(wait_until(lambda: keygen_fingerprint(short + ".pub") not in self.listed(), 10))
        self.assertGreaterEqual(time.monotonic() - added, 1.9)
        time.sleep(0.5)
        self.assertEqual(sorted(self.listed()), sorted([keygen_fingerprint(fixture("rsa2048.pub")),
                                                        keygen_fingerprint(kept + ".pub")]))

    def test_unknown_constraints_are_refused(self):
        # Our own constrained adds of a fixture key.
        fields = rsa_add_fields(fixture("rsa1024.txt"), "constrained")
        client = self.connect(self.agent)
        for name, constraints in (("confirmation twice", bytes([2, 2])),
                                  ("lifetime twice", bytes([1]) + u32(60) + bytes([1]) + u32(60)),
                                  ("extension", bytes([255]) + string("restrict-destination-v00@openssh.com")),
                                  ("cut-off lifetime", bytes([1, 0, 0])),
                                  ("unknown", bytes([7])),
                                  ("unknown after confirmation", bytes([2, 7]))):
            with self.subTest(constraints=name):
                self.assertEqual(client.request(bytes([25]) + fields + constraints), FAILURE_REPLY)
                self.assertEqual(len(client.ssh2_identities()), 1)
        self.assertEqual(client.request(bytes([25]) + string("ssh-rsa")), FAILURE_REPLY)
        self.assertEqual(client.request(bytes([25]) + fields + bytes([1]) + u32(1)), SUCCESS_REPLY)
        self.assertIn("constrained", [comment for _, comment in client.ssh2_identities()])
        self.assertTrue(wait_until(lambda: len(client.ssh2_identities()) == 1, 10))
        # Without constraints it is a plain add.
        self.assertEqual(client.request(bytes([25]) + fields), SUCCESS_REPLY)
        time.sleep(1.5)
        self.assertEqual(len(client.ssh2_identities()), 2)


class Workers(CliTestCase):
    """--workers: RSA signatures made on threads, the same as on one."""

    def threads_of(self, agent):
        return len(os.listdir("/proc/%d/task" % agent.proc.pid))

    def test_bad_counts_are_refused(self):
        for value in ("0", "65", "x", "", "-3", "4x"):
            with self.subTest(value=value):
                result = self.agent_run(["-D", "--workers", value])
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"option --workers needs a number of threads from 1 to 64", result.stderr)

    def test_many_clients_get_the_signatures_one_thread_makes(self):
        one = self.start_agent(keys=[fixture("rsa2048.ppk")], socket_name="one.sock", extra_args=["--workers", "1"])
        four = self.start_agent(keys=[fixture("rsa2048.ppk")], socket_name="four.sock",
                                extra_args=["--workers", "4"])
        # No thread before signatures overlap: a lone client's are made on
        # the loop's thread.
        self.assertEqual(self.threads_of(one), 1)
        self.assertEqual(self.threads_of(four), 1)
        blob = self.connect(one).ssh2_identities()[0][0]
        reference = self.connect(one)
        clients = [self.connect(four) for _ in range(8)]
        # Rounds until the workers are there: clients that overlap start
        # them (a machine that stalls for the whole window may need more).
        for round_ in range(5):
            got = [[] for _ in clients]

            def sign(i):
                for n in range(10):
                    got[i].append(clients[i].sign(blob, b"data %d %d %d" % (round_, i, n), 2))

            threads = [threading.Thread(target=sign, args=(i,)) for i in range(len(clients))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for i in range(len(clients)):
                for n in range(10):
                    # PKCS#1 v1.5 signatures are deterministic: any thread's must be the one.
                    self.assertEqual(got[i][n], reference.sign(blob, b"data %d %d %d" % (round_, i, n), 2))
            if self.threads_of(four) > 1:
                break
        self.assertEqual(self.threads_of(one), 1)
        self.assertEqual(self.threads_of(four), 5)

    def test_stopping_while_clients_sign_ends_cleanly(self):
        agent = self.start_agent(keys=[fixture("rsa2048.ppk")], extra_args=["--workers", "4"])
        blob = self.connect(agent).ssh2_identities()[0][0]
        clients = [AgentClient(agent.socket) for _ in range(6)]
        started = threading.Barrier(len(clients) + 1)

        def sign(client):
            started.wait()
            try:
                while client.sign(blob, b"until the end", 2) is not None:
                    pass
            except (OSError, AssertionError, EOFError, ValueError):
                pass  # the agent went away mid-request
            finally:
                client.close()

        threads = [threading.Thread(target=sign, args=(c,)) for c in clients]
        for t in threads:
            t.start()
        started.wait()
        time.sleep(0.2)
        self.assertEqual(agent.stop(), 0)
        for t in threads:
            t.join()
        self.assertFalse(os.path.lexists(agent.socket))

if __name__ == "__main__":
    unittest.main()
