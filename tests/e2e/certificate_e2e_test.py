"""OpenSSH certificates through keyferry-agent: certified PPK files made
here with ssh-keygen -s and puttygen --certificate log in to a loopback
sshd that trusts the CA only (no authorized key), and ssh-add adds a key
with its -cert.pub beside it and removes the certificate alone."""
import base64
import os
import shutil
import subprocess
import time
import unittest

from keyferry_e2e import AgentTestCase, fixture, public_blob_of, run, sha256_fingerprint, wait_until

PASS = fixture("passphrase.txt")


def read_text(path):
    with open(path) as f:
        return f.read()


class Certificates(AgentTestCase):
    def make_ca(self, key_type="ed25519"):
        ca = self.path("ca-" + key_type)
        run(["ssh-keygen", "-q", "-t", key_type, "-N", "", "-C", "test CA", "-f", ca])
        return ca

    def certify(self, ca, name, principal, extra=()):
        """NAME.pub of the fixture signed by the CA: the path of NAME-cert.pub."""
        pub = self.path(name + ".pub")
        shutil.copy(fixture(name + ".pub"), pub)
        run(["ssh-keygen", "-q", "-s", ca, "-I", name + " certificate", "-n", principal, "-V", "-5m:+1h",
             "-z", "42"] + list(extra) + [pub])
        return self.path(name + "-cert.pub")

    def certified_ppk(self, name, cert, passphrase=None, version="3"):
        out = self.path(name + "-cert.ppk")
        args = ["puttygen", fixture(name + ".ppk"), "--certificate", cert, "-o", out,
                "--ppk-param", "version=" + version]
        if passphrase:
            args += ["--old-passphrase", passphrase, "--new-passphrase", passphrase]
        else:
            empty = self.write("empty", "")
            args += ["--old-passphrase", empty, "--new-passphrase", empty]
        run(args)
        return out

    def trusting_sshd(self, ca, extra=()):
        sshd = self.start_sshd(["TrustedUserCAKeys %s.pub" % ca] + list(extra))
        sshd.authorize([])  # no authorized key at all
        return sshd

    def login_with_certificate(self, name, ca_type, passphrase=None, version="3", sshd_config=(), client=()):
        ca = self.make_ca(ca_type)
        sshd = self.trusting_sshd(ca, sshd_config)
        cert = self.certify(ca, name, sshd.user)
        ppk = self.certified_ppk(name, cert, passphrase, version)
        agent = self.start_agent([(ppk, passphrase) if passphrase else ppk])
        cert_blob = public_blob_of(read_text(cert))
        # Both identities, named as ssh-add -l names them.
        plain_fingerprint = sha256_fingerprint(public_blob_of(read_text(fixture(name + ".pub"))))
        label = {"rs": "RSA", "ed": "ED25519", "ec": "ECDSA", "ds": "DSA"}[name[:2]]
        self.assertIn("2 SSH-2 keys", agent.ready_line)
        self.assertIn("%s %s (%s)" % (plain_fingerprint, read_text(fixture(name + ".pub")).split(" ", 2)[2].strip(), label),
                      agent.ready_line)
        self.assertIn("(%s-CERT)" % label, agent.ready_line)
        listed = run(["ssh-add", "-L"], env=agent.env()).stdout.decode()
        self.assertIn(read_text(cert).split()[1], listed)
        result = sshd.ssh(agent.socket, cert, client)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace") + sshd.log())
        self.assertEqual(result.stdout.decode().strip(), "keyferry-login-ok")
        self.assertIn("Accepted publickey for %s from 127.0.0.1" % sshd.user, sshd.log())
        self.assertIn("%s-CERT %s ID %s certificate (serial 42)" % (label, plain_fingerprint, name), sshd.log())
        # The plain key alone is not authorized: the certificate did it.
        refused = sshd.ssh(agent.socket, fixture(name + ".pub"), client)
        self.assertNotEqual(refused.returncode, 0)
        return cert_blob

    def test_ed25519_certificate_logs_in_where_only_the_ca_is_trusted(self):
        self.login_with_certificate("ed25519", "ed25519")

    def test_rsa_certificate_signs_with_sha2_for_an_rsa_ca(self):
        # sshd's defaults take rsa-sha2-512-cert-v01: the client asks for a SHA-2 signature.
        self.login_with_certificate("rsa2048", "rsa")

    def test_encrypted_version_2_ecdsa_certificate(self):
        self.login_with_certificate("ecdsa384-enc", "ecdsa", PASS, "2")

    def test_ecdsa_p256_certificate(self):
        self.login_with_certificate("ecdsa256", "ed25519")

    def test_ecdsa_p521_certificate(self):
        self.login_with_certificate("ecdsa521", "ecdsa")

    def test_dsa_certificate_where_accepted(self):
        accept = "PubkeyAcceptedAlgorithms +ssh-dss-cert-v01@openssh.com"
        self.login_with_certificate("dsa1024", "rsa", sshd_config=[accept],
                                    client=["PubkeyAcceptedAlgorithms=+ssh-dss-cert-v01@openssh.com"])

    def test_a_certificate_for_another_user_is_refused(self):
        ca = self.make_ca()
        sshd = self.trusting_sshd(ca)
        cert = self.certify(ca, "ed25519", "someone-else")
        agent = self.start_agent([self.certified_ppk("ed25519", cert)])
        result = sshd.ssh(agent.socket, cert)
        self.assertNotEqual(result.returncode, 0)
        self.assertNotIn(b"keyferry-login-ok", result.stdout)

    def openssh_key(self, name):
        """The fixture as an OpenSSH private key file (ssh-add reads only those)."""
        out = self.path("id_" + name)
        run(["puttygen", fixture(name + ".ppk"), "-O", "private-openssh-new", "-o", out,
             "--old-passphrase", self.write("empty", "")])
        os.chmod(out, 0o600)
        shutil.copy(fixture(name + ".pub"), out + ".pub")
        return out

    def test_ssh_add_with_the_certificate_beside_and_ssh_add_d_of_the_certificate(self):
        ca = self.make_ca()
        agent = self.start_agent()
        for name in ("ed25519", "rsa2048", "ecdsa256", "ecdsa521", "dsa1024"):
            with self.subTest(key=name):
                key = self.openssh_key(name)
                pub = key + ".pub"
                run(["ssh-keygen", "-q", "-s", ca, "-I", name, "-n", "alice", pub])
                cert = key + "-cert.pub"
                added = run(["ssh-add", key], env=agent.env(), check=False)
                self.assertEqual(added.returncode, 0, added.stderr)
                self.assertIn(b"Certificate added", added.stderr)
                listed = run(["ssh-add", "-L"], env=agent.env()).stdout.decode()
                self.assertIn(read_text(cert).split()[1], listed)
                self.assertIn(read_text(pub).split()[1], listed)
                removed = run(["ssh-add", "-d", cert], env=agent.env(), check=False)
                self.assertEqual(removed.returncode, 0, removed.stderr)
                listed = run(["ssh-add", "-L"], env=agent.env()).stdout.decode()
                self.assertNotIn(read_text(cert).split()[1], listed)
                self.assertIn(read_text(pub).split()[1], listed)
                run(["ssh-add", "-D"], env=agent.env())

    def test_ssh_add_lifetime_applies_to_both(self):
        ca = self.make_ca()
        agent = self.start_agent()
        key = self.openssh_key("ed25519")
        run(["ssh-keygen", "-q", "-s", ca, "-I", "short", "-n", "alice", key + ".pub"])
        added = run(["ssh-add", "-t", "2", key], env=agent.env(), check=False)
        self.assertEqual(added.returncode, 0, added.stderr)
        self.assertEqual(len(run(["ssh-add", "-L"], env=agent.env()).stdout.splitlines()), 2)
        gone = wait_until(lambda: run(["ssh-add", "-L"], env=agent.env(), check=False).returncode == 1, 10)
        self.assertTrue(gone, "the key and its certificate outlived their lifetime")

    def test_a_certificate_whose_ca_signature_does_not_verify_is_refused_with_the_reason(self):
        # puttygen takes the certificate as it is; the agent checks the CA's signature.
        ca = self.make_ca()
        cert = self.certify(ca, "ed25519", "alice")
        kind, blob = read_text(cert).split()[:2]
        raw = bytearray(base64.b64decode(blob))
        raw[-1] ^= 1
        self.write("ed25519-cert.pub", "%s %s\n" % (kind, base64.b64encode(bytes(raw)).decode()))
        ppk = self.certified_ppk("ed25519", cert)
        proc = subprocess.run([os.environ["KEYFERRY_AGENT"], "-D", "--socket", self.path("s"), "--key", ppk],
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("its certificate is refused: the CA signature does not verify", proc.stderr.decode())

    def test_a_certificate_type_we_do_not_read_is_named_with_what_works(self):
        text = read_text(fixture("../certs/ed25519-user-cert.ppk"))
        odd = self.write("odd-cert.ppk", text.replace("ssh-ed25519-cert-v01@openssh.com",
                                                      "sk-ssh-ed25519-cert-v01@openssh.com", 1))
        proc = subprocess.run([os.environ["KEYFERRY_AGENT"], "-D", "--socket", self.path("s"), "--key", odd],
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        message = proc.stderr.decode()
        self.assertIn("it holds a sk-ssh-ed25519-cert-v01@openssh.com certificate", message)
        self.assertIn("puttygen NEW.ppk --certificate NEW-cert.pub", message)


if __name__ == "__main__":
    unittest.main()
