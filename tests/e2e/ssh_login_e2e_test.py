"""ssh logs in to a throw-away sshd on 127.0.0.1 with keys held by
keyferry-agent: RSA under sshd's default algorithms (SHA-2 signatures
only), Ed25519 and ECDSA, DSA where both sides are told to accept it."""
import unittest

from keyferry_e2e import AgentTestCase, fixture, public_blob_of, sha256_fingerprint

RSA_PPK, RSA_PUB = fixture("rsa2048.ppk"), fixture("rsa2048.pub")
DSA_PPK, DSA_PUB = fixture("dsa1024.ppk"), fixture("dsa1024.pub")
ED25519_PPK, ED25519_PUB = fixture("ed25519-enc.ppk"), fixture("ed25519-enc.pub")
PASS = fixture("passphrase.txt")


def read_text(path):
    with open(path) as f:
        return f.read()


class Login(AgentTestCase):
    def login(self, sshd, agent, pub, client_options=()):
        sshd.authorize([read_text(pub)])
        return sshd.ssh(agent.socket, pub, client_options)

    def test_rsa_key_under_default_algorithms(self):
        agent = self.start_agent([RSA_PPK])
        sshd = self.start_sshd()
        result = self.login(sshd, agent, RSA_PUB)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace") + sshd.log())
        self.assertEqual(result.stdout.decode().strip(), "keyferry-login-ok")
        fingerprint = sha256_fingerprint(public_blob_of(read_text(RSA_PUB)))
        self.assertIn("Accepted publickey for %s from 127.0.0.1" % sshd.user, sshd.log())
        self.assertIn("RSA " + fingerprint, sshd.log())

    def test_dsa_key_where_accepted(self):
        agent = self.start_agent([DSA_PPK])
        accept = "PubkeyAcceptedAlgorithms +ssh-dss"
        sshd = self.start_sshd([accept])
        result = self.login(sshd, agent, DSA_PUB, ["PubkeyAcceptedAlgorithms=+ssh-dss"])
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace") + sshd.log())
        self.assertEqual(result.stdout.decode().strip(), "keyferry-login-ok")
        fingerprint = sha256_fingerprint(public_blob_of(read_text(DSA_PUB)))
        self.assertIn("DSA " + fingerprint, sshd.log())

    def test_ed25519_key_under_default_algorithms(self):
        agent = self.start_agent([(ED25519_PPK, PASS)])
        sshd = self.start_sshd()
        result = self.login(sshd, agent, ED25519_PUB)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace") + sshd.log())
        self.assertEqual(result.stdout.decode().strip(), "keyferry-login-ok")
        fingerprint = sha256_fingerprint(public_blob_of(read_text(ED25519_PUB)))
        self.assertIn("ED25519 " + fingerprint, sshd.log())

    def ecdsa_login(self, name, passphrase=None):
        key, pub = fixture(name + ".ppk"), fixture(name + ".pub")
        agent = self.start_agent([(key, passphrase) if passphrase else key])
        sshd = self.start_sshd()
        result = self.login(sshd, agent, pub)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace") + sshd.log())
        self.assertEqual(result.stdout.decode().strip(), "keyferry-login-ok")
        self.assertIn("ECDSA " + sha256_fingerprint(public_blob_of(read_text(pub))), sshd.log())

    def test_ecdsa_p256_key_under_default_algorithms(self):
        self.ecdsa_login("ecdsa256")

    def test_ecdsa_p384_key_encrypted(self):
        self.ecdsa_login("ecdsa384-enc", PASS)

    def test_ecdsa_p521_key(self):
        self.ecdsa_login("ecdsa521")

    def test_key_the_server_does_not_know_is_refused(self):
        agent = self.start_agent([RSA_PPK])
        sshd = self.start_sshd()
        sshd.authorize([read_text(DSA_PUB)])
        result = sshd.ssh(agent.socket, RSA_PUB)
        self.assertNotEqual(result.returncode, 0)
        self.assertNotIn(b"keyferry-login-ok", result.stdout)


if __name__ == "__main__":
    unittest.main()
