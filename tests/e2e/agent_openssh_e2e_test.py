"""keyferry-agent with OpenSSH's own programs as clients (RSA, DSA, ECDSA
and Ed25519 keys): ssh-add listing,
adding and removing keys, ssh-keygen -Y signatures, SSH-1 listing with our
own client, and the key files named on the command line."""
import base64
import hashlib
import os
import unittest

import many_keys

from keyferry_e2e import (SSH_AGENT_RSA_SHA2_256, SSH_AGENT_RSA_SHA2_512, AgentTestCase, Reader, fixture,
                          keygen_fingerprint, public_blob_of, puttygen_numbers, run, sha256_fingerprint,
                          sshsig_verify, string, u32)

PASS = fixture("passphrase.txt")

# (key argument, OpenSSH public key exported by puttygen, puttygen's MD5 fingerprint)
SSH2_FIXTURES = [
    (fixture("rsa2048.ppk"), fixture("rsa2048.pub"), fixture("rsa2048.fp")),
    ((fixture("rsa1024-enc.ppk"), PASS), fixture("rsa1024-enc.pub"), fixture("rsa1024-enc.fp")),
    (fixture("dsa1024.ppk"), fixture("dsa1024.pub"), fixture("dsa1024.fp")),
    ((fixture("dsa2048-enc.ppk"), PASS), fixture("dsa2048-enc.pub"), fixture("dsa2048-enc.fp")),
    (fixture("ed25519-v3.ppk"), fixture("ed25519.pub"), fixture("ed25519.fp")),  # ed25519.ppk in version 3
    ((fixture("ed25519-enc.ppk"), PASS), fixture("ed25519-enc.pub"), fixture("ed25519-enc.fp")),
    (fixture("ed25519-high.ppk"), fixture("ed25519-high.pub"), fixture("ed25519-high.fp")),
    (fixture("ecdsa256.ppk"), fixture("ecdsa256.pub"), fixture("ecdsa256.fp")),
    ((fixture("ecdsa384-enc.ppk"), PASS), fixture("ecdsa384-enc.pub"), fixture("ecdsa384-enc.fp")),
    ((fixture("ecdsa521-v3-argon2id.ppk"), PASS), fixture("ecdsa521.pub"), fixture("ecdsa521.fp")),
]
# (key argument, puttygen's text dump of the numbers, puttygen's fingerprint)
SSH1_FIXTURES = [
    (fixture("ssh1-1024.key"), fixture("ssh1-1024.txt"), fixture("ssh1-1024.fp")),
    ((fixture("ssh1-2048-enc.key"), PASS), fixture("ssh1-2048-enc.txt"), None),
]


def key_path(key_argument):
    return key_argument[0] if isinstance(key_argument, tuple) else key_argument


def read_text(path):
    with open(path) as f:
        return f.read()


def ssh_add_lines(agent, *args, check=True):
    result = run(["ssh-add"] + list(args), env=agent.env(), check=check)
    return result, sorted(line for line in result.stdout.decode().splitlines() if line)


def puttygen_public_numbers(text_path):
    """Modulus and exponent from puttygen -O text."""
    number = puttygen_numbers(text_path)
    return number["public_modulus"], number["public_exponent"]


def magnitude(number):
    return number.to_bytes(max(1, (number.bit_length() + 7) // 8), "big")


class FixtureKeys(AgentTestCase):
    def setUp(self):
        super().setUp()
        keys = [k for k, _, _ in SSH2_FIXTURES] + [k for k, _, _ in SSH1_FIXTURES]
        self.agent = self.start_agent(keys)
        # More than five keys: the counts alone.
        self.assertTrue(self.agent.ready_line.rstrip().endswith(
            "%d SSH-2 keys and %d SSH-1 keys" % (len(SSH2_FIXTURES), len(SSH1_FIXTURES))), self.agent.ready_line)

    def tearDown(self):
        self.assertEqual(self.agent.stop(), 0, self.agent.stderr)
        super().tearDown()

    def test_ssh_add_l_matches_ssh_keygen_on_puttygen_exports(self):
        for hash_name in ("sha256", "md5"):
            with self.subTest(hash=hash_name):
                _, listed = ssh_add_lines(self.agent, "-l", "-E", hash_name)
                expected = sorted(keygen_fingerprint(pub, hash_name) for _, pub, _ in SSH2_FIXTURES)
                self.assertEqual(listed, expected)

    def test_ready_line_names_each_key_as_ssh_keygen_does(self):
        # Up to five keys the line names each; the fixtures go in groups.
        expected = {key: keygen_fingerprint(pub, "sha256") for key, pub, _ in SSH2_FIXTURES}
        # SSH-1 keys as OpenSSH fingerprinted them: the modulus, then the exponent.
        for key_argument, text, _ in SSH1_FIXTURES:
            modulus, exponent = puttygen_public_numbers(text)
            expected[key_argument] = "%d %s %s comment (RSA1)" % (
                modulus.bit_length(), sha256_fingerprint(magnitude(modulus) + magnitude(exponent)),
                os.path.basename(key_path(key_argument)))
        keys = list(expected)
        for at in range(0, len(keys), 5):
            group = keys[at:at + 5]
            with self.subTest(keys=group):
                agent = self.start_agent(group, socket_name="group%d.sock" % at)
                named = agent.ready_line.strip().split(": ", 2)[2].split("; ")
                self.assertEqual(sorted(named), sorted(expected[k] for k in group))
                self.assertEqual(agent.stop(), 0, agent.stderr)
                self.started.remove(agent)

    def test_md5_fingerprints_match_puttygen(self):
        _, listed = ssh_add_lines(self.agent, "-l", "-E", "md5")
        ours = sorted(line.split()[1][len("MD5:"):] for line in listed)
        theirs = sorted(read_text(fp).split()[2] for _, _, fp in SSH2_FIXTURES)
        self.assertEqual(ours, theirs)

    def test_ssh_add_L_gives_the_exported_public_keys(self):
        _, listed = ssh_add_lines(self.agent, "-L")
        expected = sorted(read_text(pub).strip() for _, pub, _ in SSH2_FIXTURES)
        self.assertEqual(listed, expected)

    def test_ssh1_keys_listed_to_our_own_client(self):
        keys = self.connect(self.agent).ssh1_identities()
        self.assertEqual(len(keys), len(SSH1_FIXTURES))
        by_modulus = {modulus: (bits, exponent, comment) for bits, exponent, modulus, comment in keys}
        for key_argument, text, fp in SSH1_FIXTURES:
            modulus, exponent = puttygen_public_numbers(text)
            self.assertIn(modulus, by_modulus)
            bits, got_exponent, comment = by_modulus[modulus]
            self.assertEqual(bits, modulus.bit_length())
            self.assertEqual(got_exponent, exponent)
            self.assertEqual(comment, os.path.basename(key_path(key_argument)) + " comment")
            if fp:
                digest = hashlib.md5(magnitude(modulus) + magnitude(exponent)).hexdigest()
                expected = read_text(fp).split()
                self.assertEqual(expected[0], str(bits))
                self.assertEqual(expected[1], ":".join(digest[i:i + 2] for i in range(0, 32, 2)))

    def test_ssh_keygen_Y_sign_and_verify(self):
        data = self.write("message.txt", "signed through keyferry-agent\n")
        for _, pub, _ in SSH2_FIXTURES:
            with self.subTest(key=os.path.basename(pub)):
                signature = data + ".sig"
                if os.path.exists(signature):
                    os.unlink(signature)
                run(["ssh-keygen", "-Y", "sign", "-f", pub, "-n", "file", data], env=self.agent.env())
                key_type = read_text(pub).split()[0]
                self.assertEqual(sshsig_algorithm(signature), "rsa-sha2-512" if key_type == "ssh-rsa" else key_type)
                with open(data, "rb") as f:
                    verified = sshsig_verify(pub, signature, f.read(), self.workdir)
                self.assertEqual(verified.returncode, 0, verified.stderr)
                # A changed message no longer verifies.
                self.assertNotEqual(sshsig_verify(pub, signature, b"something else\n", self.workdir).returncode, 0)

    def test_signature_kind_follows_the_flags(self):
        client = self.connect(self.agent)
        cases = [(None, "ssh-rsa"), (0, "ssh-rsa"), (SSH_AGENT_RSA_SHA2_256, "rsa-sha2-256"),
                 (SSH_AGENT_RSA_SHA2_512, "rsa-sha2-512"),
                 (SSH_AGENT_RSA_SHA2_256 | SSH_AGENT_RSA_SHA2_512, "rsa-sha2-256"), (1 | 8 | 0x100, "ssh-rsa")]
        for _, pub, _ in SSH2_FIXTURES:
            blob = public_blob_of(read_text(pub))
            key_type = read_text(pub).split()[0]
            for flags, rsa_name in cases:
                with self.subTest(key=os.path.basename(pub), flags=flags):
                    signature = client.sign(blob, b"payload", flags)
                    self.assertIsNotNone(signature)
                    name = Reader(signature).string().decode()
                    self.assertEqual(name, rsa_name if key_type == "ssh-rsa" else key_type)
                    if flags in (SSH_AGENT_RSA_SHA2_256, SSH_AGENT_RSA_SHA2_512):
                        self.verify_as_sshsig(pub, b"payload", flags, client)

    def verify_as_sshsig(self, pub, message, flags, client):
        """Wraps an agent signature over a hand-built SSHSIG preimage and has
        ssh-keygen -Y verify check it: OpenSSH as the oracle for each kind."""
        blob = public_blob_of(read_text(pub))
        hash_name = "sha512"
        preimage = (b"SSHSIG" + string("file") + string("") + string(hash_name)
                    + string(hashlib.sha512(message).digest()))
        signature = client.sign(blob, preimage, flags)
        wrapped = (b"SSHSIG" + u32(1) + string(blob) + string("file") + string("") + string(hash_name)
                   + string(signature))
        armored = base64.b64encode(wrapped).decode()
        text = "-----BEGIN SSH SIGNATURE-----\n" + "\n".join(
            armored[i:i + 70] for i in range(0, len(armored), 70)) + "\n-----END SSH SIGNATURE-----\n"
        verified = sshsig_verify(pub, self.write("flags.sig", text), message, self.workdir)
        self.assertEqual(verified.returncode, 0, verified.stderr)


def sshsig_algorithm(path):
    """The signature algorithm named inside an armored SSHSIG file."""
    body = "".join(line for line in read_text(path).splitlines() if not line.startswith("-----"))
    r = Reader(base64.b64decode(body))
    assert r.take(6) == b"SSHSIG"
    r.u32()  # version
    r.string()  # public key
    r.string()  # namespace
    r.string()  # reserved
    r.string()  # hash
    return Reader(r.string()).string().decode()


class OpenSshKeys(AgentTestCase):
    def test_ssh_add_then_remove_one_then_all(self):
        agent = self.start_agent([fixture("ssh1-1024.key")])
        rsa = self.ssh_keygen("id_rsa", "rsa", 2048)
        dsa = self.ssh_keygen("id_dsa", "dsa")
        ed25519 = self.ssh_keygen("id_ed25519", "ed25519")
        ecdsa = [self.ssh_keygen("id_ecdsa%d" % bits, "ecdsa", bits) for bits in (256, 384, 521)]
        added = (rsa, dsa, ed25519, *ecdsa)
        for key in added:
            result = run(["ssh-add", key], env=agent.env())
            self.assertIn(b"Identity added", result.stderr)
        _, listed = ssh_add_lines(agent, "-l")
        self.assertEqual(listed, sorted(keygen_fingerprint(k + ".pub", "sha256") for k in added))
        _, public = ssh_add_lines(agent, "-L")
        self.assertEqual(public, sorted(read_text(k + ".pub").strip() for k in added))

        # The added private keys sign, and OpenSSH accepts their signatures.
        run(["ssh-add", "-T"] + [k + ".pub" for k in added], env=agent.env())

        run(["ssh-add", "-d", rsa + ".pub"], env=agent.env())
        _, listed = ssh_add_lines(agent, "-L")
        self.assertEqual(listed, sorted(read_text(k + ".pub").strip() for k in added[1:]))
        # Removing it again fails, and changes nothing.
        self.assertNotEqual(run(["ssh-add", "-d", rsa + ".pub"], env=agent.env(), check=False).returncode, 0)

        run(["ssh-add", "-D"], env=agent.env())
        result, listed = ssh_add_lines(agent, "-l", check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"no identities", result.stdout + result.stderr)
        self.assertEqual(agent.stop(), 0, agent.stderr)

    def test_an_add_that_would_overflow_the_key_list_is_refused_and_listing_goes_on(self):
        # A 1024-bit key's list entry takes 159 bytes and its comment; the
        # list body may take 256 KiB - 5 bytes, its count included. Two keys
        # with comments of 100000 characters leave room for a third whose
        # comment has 61658: one with a longer comment does not fit, a key
        # with a short comment does.
        agent = self.start_agent()
        room = 256 * 1024 - 5 - 4 - 2 * (159 + 100000) - 159
        comments = ["%d" % i + "c" * 99999 for i in range(2)] + ["2" + "c" * room, "small"]
        # ssh-keygen keeps 1023 characters of a comment: these files are
        # written here.
        made = many_keys.make_keys("rsa1024", len(comments), self.workdir)
        keys = []
        for i, (key, comment) in enumerate(zip(made, comments)):
            key.comment = comment
            keys.append(self.write("id_rsa%d" % i, key.openssh_private()))
            self.write("id_rsa%d.pub" % i, key.pub_line() + "\n")
        small = keys.pop()
        for key in keys[:2]:
            run(["ssh-add", key], env=agent.env())
        refused = run(["ssh-add", keys[2]], env=agent.env(), check=False)
        self.assertNotEqual(refused.returncode, 0, refused.stderr)
        self.assertIn(b"agent refused operation", refused.stderr)
        _, listed = ssh_add_lines(agent, "-l")
        self.assertEqual(listed, sorted(keygen_fingerprint(k + ".pub", "sha256") for k in keys[:2]))
        run(["ssh-add", small], env=agent.env())
        _, listed = ssh_add_lines(agent, "-l")
        self.assertEqual(listed, sorted(keygen_fingerprint(k + ".pub", "sha256") for k in keys[:2] + [small]))
        self.assertEqual(agent.stop(), 0, agent.stderr)

if __name__ == "__main__":
    unittest.main()
