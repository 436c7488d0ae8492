"""keyferry-agent's confirmation before each use of a key added with
ssh-add -c: an SSH_ASKPASS stand-in that notes its prompt and environment
and answers as the test tells it (yes, no, not before it is told, never),
the prompt's text naming the key and the requesting program, refusal at
once without an askpass program or a display for it, the time limit, other
clients served while a prompt is open, a connection's pipelined requests
answered in order, and no process left behind whatever the outcome (the
client gone, the agent stopped)."""
import glob
import os
import select
import signal
import subprocess
import time
import unittest

from keyferry_e2e import (AGENT, BOUND, FAILURE_REPLY, AgentTestCase, Reader, agent_environment,
                          fixture, frame, keygen_fingerprint, process_ended, public_blob_of, read_text, run,
                          sshsig_verify, string, u32, wait_until)

SUCCESS_REPLY = bytes([0, 0, 0, 1, 6])

# The stand-in: notes "$1" and its environment in DIR/<pid>.prompt and
# DIR/<pid>.env, then answers as DIR/mode says: yes (status 0), no (status
# 1), wait (until DIR/answer exists, then as it says), hang (a child that
# sleeps, and the stand-in waits for it: both must be ended).
ASKPASS = """#!/bin/sh
dir=%(dir)s
printf '%%s' "$1" > "$dir/$$.prompt.tmp"
mv "$dir/$$.prompt.tmp" "$dir/$$.prompt"
{
  echo "SSH_ASKPASS_PROMPT=$SSH_ASKPASS_PROMPT"
  echo "arguments=$#"
} > "$dir/$$.env"
mode=$(cat "$dir/mode")
case $mode in
  yes) exit 0 ;;
  no) exit 1 ;;
  wait)
    while [ ! -e "$dir/answer" ]; do sleep 0.05; done
    [ "$(cat "$dir/answer")" = yes ] && exit 0
    exit 1 ;;
  hang)
    sleep 600 2>/dev/null &
    echo $! > "$dir/$$.child"
    wait
    exit 0 ;;
esac
exit 2
"""


def children_of(pid):
    """The pids of pid's children (all its threads)."""
    found = []
    for path in glob.glob("/proc/%d/task/*/children" % pid):
        try:
            found += [int(x) for x in read_text(path).split()]
        except FileNotFoundError:
            pass
    return found


class ConfirmTestCase(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.askdir = self.path("askpass")
        os.mkdir(self.askdir)
        self.askpass = self.write("askpass.sh", ASKPASS % {"dir": self.askdir}, 0o700)
        self.answer("yes")

    def answer(self, mode):
        with open(os.path.join(self.askdir, "mode"), "w") as f:
            f.write(mode)

    def release(self, answer):
        """Lets a stand-in in "wait" mode answer."""
        path = os.path.join(self.askdir, "answer")
        with open(path + ".tmp", "w") as f:
            f.write(answer)
        os.rename(path + ".tmp", path)

    def asked(self):
        """[(pid, prompt, environment)] of every stand-in that ran, oldest first."""
        found = []
        for path in sorted(glob.glob(os.path.join(self.askdir, "*.prompt")), key=os.path.getmtime):
            pid = int(os.path.basename(path).split(".")[0])
            env_path = os.path.join(self.askdir, "%d.env" % pid)
            wait_until(lambda: os.path.exists(env_path) and read_text(env_path).count("\n") >= 2, 10)
            env = dict(line.split("=", 1) for line in read_text(env_path).splitlines())
            found.append((pid, read_text(path), env))
        return found

    def start(self, extra_args=(), **env_changes):
        env = agent_environment()
        env["SSH_ASKPASS"] = self.askpass
        env["DISPLAY"] = ":99"  # the stand-in needs none; the agent only checks that there is one
        for name, value in env_changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        self.agent = self.start_agent([fixture("rsa2048.ppk")], extra_args=list(extra_args), env=env)
        return self.agent

    def ssh_add(self, *args):
        return subprocess.run(["ssh-add"] + list(args), capture_output=True, timeout=BOUND, env=self.agent.env(),
                              stdin=subprocess.DEVNULL, start_new_session=True)

    def confirm_key(self, name="confirm", key_type="ed25519", confirm=True):
        """A new key added with ssh-add -c (or without); its public blob.
        The private file is removed: only the agent can sign with it."""
        key = self.ssh_keygen(name, key_type, comment="key " + name)
        added = self.ssh_add(*(["-c", key] if confirm else [key]))
        self.assertEqual(added.returncode, 0, added.stderr)
        return key

    def sign_request(self, blob, data=b"data to sign"):
        return frame(bytes([13]) + string(blob) + string(data) + u32(0))

    def wait_for_prompts(self, count):
        self.assertTrue(wait_until(lambda: len(glob.glob(os.path.join(self.askdir, "*.prompt"))) >= count, 10),
                        "no prompt came up")

    def open_prompt(self, mode):
        """The agent started with a confirmation key, the ask program in
        `mode`, and a signature with the key asked for: the client that asked
        and the prompt's pid, once the prompt is up."""
        self.start()
        key = self.confirm_key()
        self.answer(mode)
        client = self.connect(self.agent)
        client.send(self.sign_request(public_blob_of(read_text(key + ".pub"))))
        self.wait_for_prompts(1)
        [(pid, _, _)] = self.asked()
        return client, pid

    def assert_nothing_left(self, pids=()):
        for pid in pids:
            self.assertTrue(wait_until(lambda: process_ended(pid), 10), "process %d left running" % pid)
        self.assertTrue(wait_until(lambda: children_of(self.agent.proc.pid) == [], 10),
                        "the agent has children left: %r" % children_of(self.agent.proc.pid))

    def agent_notices(self):
        self.agent.stop()
        return self.agent.stderr.decode(errors="replace")


class Answers(ConfirmTestCase):
    def test_yes_signs_and_the_prompt_names_the_key_and_the_program(self):
        self.start()
        key = self.confirm_key()
        os.unlink(key)
        message = self.write("message.txt", "signed after a yes\n")
        signer = subprocess.Popen(["ssh-keygen", "-Y", "sign", "-f", key + ".pub", "-n", "file", message],
                                  env=self.agent.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = signer.communicate(timeout=BOUND)
        self.assertEqual(signer.returncode, 0, err)
        with open(message, "rb") as f:
            self.assertEqual(sshsig_verify(key + ".pub", message + ".sig", f.read(), self.workdir).returncode, 0)

        [(pid, prompt, env)] = self.asked()
        self.assertEqual(prompt, "Allow use of key key confirm?\nKey fingerprint %s\nRequested by ssh-keygen (pid %d)"
                         % (keygen_fingerprint(key + ".pub").split()[1], signer.pid))
        self.assertEqual(env["SSH_ASKPASS_PROMPT"], "confirm")
        self.assertEqual(env["arguments"], "1")
        self.assert_nothing_left([pid])

    def test_no_refuses(self):
        self.start()
        key = self.confirm_key()
        os.unlink(key)
        self.answer("no")
        message = self.write("message.txt", "never signed\n")
        signed = run(["ssh-keygen", "-Y", "sign", "-f", key + ".pub", "-n", "file", message], env=self.agent.env(),
                     check=False)
        self.assertNotEqual(signed.returncode, 0)
        self.assertFalse(os.path.exists(message + ".sig"))
        [(pid, prompt, _)] = self.asked()
        self.assertIn("Requested by ssh-keygen (pid ", prompt)
        self.assert_nothing_left([pid])
        self.assertIn("refused use of key key confirm by ssh-keygen (pid ", self.agent_notices())

    def test_a_key_without_c_is_not_asked_about(self):
        self.start()
        client = self.connect(self.agent)
        signature = client.sign(public_blob_of(read_text(fixture("rsa2048.pub"))), b"plain")
        self.assertIsNotNone(signature)
        self.assertEqual(self.asked(), [])

    def test_readd_with_c_then_without(self):
        self.start()
        key = self.confirm_key()
        blob = public_blob_of(read_text(key + ".pub"))
        client = self.connect(self.agent)
        self.assertIsNotNone(client.sign(blob, b"one"))
        self.assertEqual(len(self.asked()), 1)
        # Added again without -c: the same key, held once, asks no more.
        self.assertEqual(self.ssh_add(key).returncode, 0)
        self.assertIsNotNone(client.sign(blob, b"two"))
        self.assertEqual(len(self.asked()), 1)
        self.assertEqual([b for b, _ in client.ssh2_identities()].count(blob), 1)
        # And with -c again it asks again; now the answer is no.
        self.assertEqual(self.ssh_add("-c", key).returncode, 0)
        self.answer("no")
        self.assertIsNone(client.sign(blob, b"three"))
        self.assertEqual(len(self.asked()), 2)


    def test_with_a_lifetime_too(self):
        self.start()
        key = self.ssh_keygen("brief", "ed25519", comment="brief key")
        self.assertEqual(self.ssh_add("-c", "-t", "2", key).returncode, 0)
        blob = public_blob_of(read_text(key + ".pub"))
        client = self.connect(self.agent)
        self.assertIsNotNone(client.sign(blob, b"data"))
        self.assertEqual(len(self.asked()), 1)
        self.assertTrue(wait_until(lambda: blob not in [b for b, _ in client.ssh2_identities()], 10))


class NobodyToAsk(ConfirmTestCase):
    def refused_at_once(self):
        key = self.confirm_key()
        client = self.connect(self.agent)
        started = time.monotonic()
        self.assertIsNone(client.sign(public_blob_of(read_text(key + ".pub")), b"data"))
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(self.asked(), [])
        return self.agent_notices()

    def test_no_askpass_program(self):
        self.start(SSH_ASKPASS=None)
        self.assertIn("no SSH_ASKPASS program to ask with", self.refused_at_once())

    def test_no_display(self):
        self.start(DISPLAY=None, WAYLAND_DISPLAY=None)
        self.assertIn("no DISPLAY or WAYLAND_DISPLAY", self.refused_at_once())

    def test_an_askpass_that_cannot_run(self):
        self.start(SSH_ASKPASS=self.path("no-such-askpass"))
        self.assertIn("cannot run", self.refused_at_once())

    def test_wayland_display_is_a_display(self):
        self.start(DISPLAY=None, WAYLAND_DISPLAY="wayland-0")
        key = self.confirm_key()
        self.assertIsNotNone(self.connect(self.agent).sign(public_blob_of(read_text(key + ".pub")), b"data"))
        self.assertEqual(len(self.asked()), 1)


class Waiting(ConfirmTestCase):
    def test_a_prompt_past_the_limit_is_refused_and_ended(self):
        self.start(["--confirm-timeout", "2"])
        key = self.confirm_key()
        self.answer("hang")
        client = self.connect(self.agent)
        started = time.monotonic()
        self.assertIsNone(client.sign(public_blob_of(read_text(key + ".pub")), b"data"))
        waited = time.monotonic() - started
        self.assertGreaterEqual(waited, 1.9)
        self.assertLess(waited, 20)
        [(pid, _, _)] = self.asked()
        child = int(read_text(os.path.join(self.askdir, "%d.child" % pid)))
        self.assert_nothing_left([pid, child])
        # The agent goes on serving the same connection.
        self.assertEqual(len(client.ssh2_identities()), 2)
        self.assertIn("no answer within 2 s", self.agent_notices())

    def test_other_clients_are_served_while_a_prompt_is_open(self):
        self.start()
        key = self.confirm_key()
        self.answer("wait")
        waiting = self.connect(self.agent)
        waiting.send(self.sign_request(public_blob_of(read_text(key + ".pub"))))
        self.wait_for_prompts(1)
        other = self.connect(self.agent)
        started = time.monotonic()
        self.assertEqual(len(other.ssh2_identities()), 2)
        self.assertIsNotNone(other.sign(public_blob_of(read_text(fixture("rsa2048.pub"))), b"meanwhile"))
        # ssh-add -l, a client of its own, too.
        self.assertEqual(self.ssh_add("-l").returncode, 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(select.select([waiting.sock], [], [], 0.3)[0], [], "answered before the user did")
        self.release("yes")
        reply = waiting.reply()
        self.assertEqual(reply[4], 14)

    def test_pipelined_requests_of_one_connection_are_answered_in_order(self):
        self.start()
        asks = public_blob_of(read_text(self.confirm_key() + ".pub"))
        plain = public_blob_of(read_text(fixture("rsa2048.pub")))
        self.answer("wait")
        client = self.connect(self.agent)
        # A signature that asks, one that does not, another that asks, and
        # a list: sent in one go.
        client.send(self.sign_request(asks, b"first") + self.sign_request(plain, b"second") +
                    self.sign_request(asks, b"third") + frame(bytes([11])))
        self.wait_for_prompts(1)
        self.assertEqual(select.select([client.sock], [], [], 0.5)[0], [], "the second came before the first")
        self.release("yes")
        algorithms = []
        for _ in range(3):
            reply = client.reply()
            self.assertEqual(reply[4], 14)
            r = Reader(reply[5:])
            algorithms.append(Reader(r.string()).string())
        self.assertEqual(algorithms, [b"ssh-ed25519", b"ssh-rsa", b"ssh-ed25519"])
        self.assertEqual(client.reply()[4], 12)
        self.assertEqual(len(self.asked()), 2, "each use asks")

    def test_a_client_gone_mid_prompt_ends_it(self):
        client, pid = self.open_prompt("wait")
        client.close()
        self.assert_nothing_left([pid])
        self.assertEqual(len(self.connect(self.agent).ssh2_identities()), 2)

    def test_locking_the_agent_mid_prompt_refuses_the_request(self):
        waiting, pid = self.open_prompt("wait")
        self.assertEqual(self.connect(self.agent).request(bytes([22]) + string(b"lock words")), SUCCESS_REPLY)
        self.release("yes")
        self.assertEqual(waiting.reply(), FAILURE_REPLY)
        self.assert_nothing_left([pid])

    def test_stopping_the_agent_mid_prompt_ends_it(self):
        client, pid = self.open_prompt("hang")
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.askdir, "%d.child" % pid)), 10))
        child = int(read_text(os.path.join(self.askdir, "%d.child" % pid)))
        self.assertEqual(self.agent.stop(), 0)
        for left in (pid, child):
            self.assertTrue(wait_until(lambda: process_ended(left), 10), "process %d left running" % left)
        self.assertTrue(client.closed_by_peer())


if __name__ == "__main__":
    unittest.main()
