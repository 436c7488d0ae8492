#!/usr/bin/env python3
"""The Windows agent channel end to end under Wine: kphost.exe with
Keyferry.dll and a database of puttygen key files, agent-request.exe as the
PuTTY-family client, uidriver.exe to read and click the boxes, dialogs and
balloons. Signatures are checked with OpenSSL, key lines against puttygen's
fingerprints. Run by tests/windows/run_windows_tests.py (with a screenshots
folder, the key list dialog's and a request balloon's screenshots too)."""
import base64
import calendar
import hashlib
import hmac
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from keyferry_e2e import Reader, frame  # noqa: E402
from many_keys import ppk_with_comment  # noqa: E402
from channel_test import AgentRequest, dsa_der, sign_request, signature_of  # noqa: E402
from kphost_test import Context, close_modal, open_modal  # noqa: E402
from winetest import Suite, check, check_equal, grab_screen, windows_path  # noqa: E402

FIXTURES = os.path.abspath(os.path.join(HERE, "..", "fixtures", "keyfiles"))
PASSPHRASE = open(os.path.join(FIXTURES, "passphrase.txt")).read()
LONG_COMMENT = "L" * 300 + " " + "m" * 299  # 600 characters
# A comment that alone makes the key's identity-list entry longer than the
# longest reply (256 KiB, the stream channels' bound).
HUGE_COMMENT = "H" * (256 * 1024)

SSH2_REQUEST_IDENTITIES = 11
LIST_REQUEST = frame(bytes([SSH2_REQUEST_IDENTITIES]))

# (title, password or None, attachment name, fixture file or None, what happens)
ENTRIES = [
    ("Encrypted", PASSPHRASE, "rsa2048-enc.ppk", "rsa2048-enc.ppk", "loaded"),
    ("Plain", None, "dsa1024.ppk", "dsa1024.ppk", "loaded"),
    ("Legacy", "", "legacy.ppk", "ssh1-1024.key", "loaded"),
    ("Wrong", "not the passphrase", "rsa1024-enc.ppk", "rsa1024-enc.ppk", "Could not load private key (wrong passphrase)"),
    ("Same1", None, "same.ppk", "rsa1024.ppk", "loaded"),
    ("NotAKey", "x", "notes.ppk", "README.md", "Wrong key format"),
    ("Upper", None, "KEY.PPK", "rsa2048.ppk", "skipped"),
    ("Empty", None, "empty.ppk", None, "skipped"),
    ("Same2", "any", "same-again.ppk", "rsa1024-same-enc.ppk", "loaded"),
    ("Bare", PASSPHRASE, ".ppk", "dsa2048-enc.ppk", "loaded"),
    ("Long", None, "long.ppk", "long.ppk", "loaded"),
    ("Huge", None, "huge.ppk", "huge.ppk", "This key would make the agent's key list too long for one reply"),
]
# The SSH-2 keys expected in the agent: (fixture base for .pub/.fp, comment).
SSH2_KEYS = [("rsa2048-enc", "rsa2048-enc.ppk comment"), ("dsa1024", "dsa1024.ppk comment"),
             ("rsa1024", "rsa1024.ppk comment"), ("dsa2048-enc", "dsa2048-enc.ppk comment"),
             ("rsa4096", LONG_COMMENT)]
FAILING = [(e[2], e[0], e[4]) for e in ENTRIES if e[4] not in ("loaded", "skipped")]

UNLOCK_DIALOG = ("#32770", "Unlock Workspace")
ABOUT_STATICS = [
    "Keyferry Plugin for KeePass",
    "This plugin implements PuTTY's Pageant functionality within KeePass.\nJust attach a *.ppk file to an entry "
    "and it will be loaded into the agent. If the file is password protected, the password field is used.",
    "When adding/removing entries, please save the database in order to validate the keys.",
]


def fixture_text(name):
    with open(os.path.join(FIXTURES, name), encoding="latin-1") as f:
        return f.read().strip()


def pub_blob(base):
    return base64.b64decode(fixture_text(base + ".pub").split()[1])


def expected_ssh2_order():
    """The agent's SSH-2 list is ordered by public blob bytes."""
    return sorted(SSH2_KEYS, key=lambda k: pub_blob(k[0]))


def tabbed(text):
    for _ in range(2):
        text = text.replace(" ", "\t", 1)
    return text


def database_text(work_dir, entries):
    """Writes the attachments next to the database; returns its text."""
    os.makedirs(work_dir, exist_ok=True)
    lines = ["master=secret"]
    for title, password, name, source, _ in entries:
        lines += ["[entry]", "title=" + title, "attachment=" + name]
        if password is not None:
            lines.append("password=" + password)
        if source is not None:
            target = os.path.join(work_dir, name.replace(".", "_") + ".bin")
            if isinstance(source, bytes):  # a file the test made
                with open(target, "wb") as f:
                    f.write(source)
            elif source == "huge.ppk":  # longer than puttygen's command line takes
                with open(target, "w") as f:
                    f.write(ppk_with_comment(os.path.join(FIXTURES, "rsa2048.ppk"), HUGE_COMMENT))
            elif source == "long.ppk":
                base, comment = "rsa4096.ppk", LONG_COMMENT
                subprocess.run(["puttygen", os.path.join(FIXTURES, base), "--old-passphrase",
                                os.path.join(FIXTURES, "empty.txt"), "--ppk-param", "version=2", "-C", comment,
                                "-o", target],
                               check=True, timeout=60, stdin=subprocess.DEVNULL)
            else:
                shutil.copy(os.path.join(FIXTURES, source), target)
            lines.append("file=" + os.path.basename(target))
    return "\n".join(lines) + "\n"


class Client(AgentRequest):
    """agent-request.exe, also started in the background."""

    def start(self, *words):
        return subprocess.Popen(["wine", self.exe] + list(words), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, encoding="latin-1")

    def list(self):
        keys = []
        for line in self.ok("list"):
            blob, _, comment = line.partition(" ")
            keys.append((base64.b64decode(blob), comment))
        return keys


def v3_entries():
    """(title, password, attachment, source, outcome) of the version 3 test:
    a wrong passphrase, puttygen's default parameters, four lanes, a plain
    file holding a key already held, and Argon2 lines asking for 4 GiB."""
    with open(os.path.join(FIXTURES, "rsa2048-v3-argon2id.ppk"), "rb") as f:
        hostile = f.read().replace(b"Argon2-Memory: 64", b"Argon2-Memory: 4194304")
    # The failing files come first: they hold the key that loads later, and
    # a key already held is not read again.
    return [
        ("V3hostile", PASSPHRASE, "hostile-v3.ppk", hostile,
         "Could not load private key (its Argon2-Memory is above the limit of 262144 KiB (256 MiB))"),
        ("V3wrong", "not the passphrase", "wrong-v3.ppk", "rsa2048-v3-argon2i.ppk",
         "Could not load private key (wrong passphrase)"),
        ("V3default", PASSPHRASE, "default-v3.ppk", "rsa2048-v3-default.ppk", "loaded"),
        ("V3lanes", PASSPHRASE, "lanes-v3.ppk", "dsa1024-v3-argon2d.ppk", "loaded"),
        ("V3plain", None, "plain-v3.ppk", "dsa1024-v3.ppk", "loaded"),
    ]


def parse_raw(stdout):
    words = dict(line.split(" ", 1) for line in stdout.splitlines() if " " in line)
    return int(words.get("result", "-1")), bytes.fromhex(words.get("reply", "").strip())


def openssl_verifies(base, signature_blob, data, tmp):
    """OpenSSL's verdict on an agent signature blob over data, with the
    public key of puttygen's export converted by ssh-keygen."""
    r = Reader(signature_blob)
    algorithm = r.string().decode()
    signature = r.string()
    check(r.at_end(), "trailing bytes in the signature blob")
    digest = {"ssh-rsa": "-sha1", "rsa-sha2-256": "-sha256", "rsa-sha2-512": "-sha512", "ssh-dss": "-sha1"}[algorithm]
    if algorithm == "ssh-dss":
        check_equal(len(signature), 40, "DSA signature length")
        signature = dsa_der(int.from_bytes(signature[:20], "big"), int.from_bytes(signature[20:], "big"))
    pem = subprocess.run(["ssh-keygen", "-e", "-m", "PKCS8", "-f", os.path.join(FIXTURES, base + ".pub")],
                         capture_output=True, check=True, timeout=60).stdout
    paths = {name: os.path.join(tmp, name) for name in ("key.pem", "sig", "data")}
    for name, content in (("key.pem", pem), ("sig", signature), ("data", data)):
        with open(paths[name], "wb") as f:
            f.write(content)
    done = subprocess.run(["openssl", "dgst", digest, "-verify", paths["key.pem"], "-signature", paths["sig"],
                           paths["data"]], capture_output=True, text=True, timeout=60)
    return algorithm, done.returncode == 0 and "Verified OK" in done.stdout


def close_load_errors(ctx, expected=FAILING):
    """Each failing entry raises exactly one box, in the database's order."""
    for name, title, text in expected:
        caption = "Error while loading key %s (entry %s)" % (name, title)
        box, shown = ctx.ui.message_box(caption, 20000)
        check_equal(shown, text, "text under " + caption)
        ctx.ui.click(box, 1)
        ctx.ui.gone(box)
    time.sleep(0.5)
    for name, title, _ in expected:
        caption = "Error while loading key %s (entry %s)" % (name, title)
        check(ctx.ui.find("#32770", caption) is None, "a second box: " + caption)


def check_listed_keys(client):
    keys = client.list()
    expected = [(pub_blob(base), comment) for base, comment in expected_ssh2_order()]
    check_equal([k[1] for k in keys], [e[1] for e in expected], "listed comments")
    check(keys == expected, "listed blobs differ from puttygen's export")
    return keys


def sha256_fingerprint(data):
    return "SHA256:" + base64.b64encode(hashlib.sha256(data).digest()).decode().rstrip("=")


def ssh_keygen_sha256(base):
    """OpenSSH's SHA-256 fingerprint of the fixture's public key."""
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", os.path.join(FIXTURES, base + ".pub")],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    return out.split()[1]


def ssh1_public_numbers(name):
    """An SSH-1 key file's modulus and exponent, as big-endian bytes: after
    the 32-byte identification line and its zero, the cipher type, 4
    reserved bytes and the bit count come n and e as SSH-1 integers."""
    with open(os.path.join(FIXTURES, name), "rb") as f:
        data = f.read()
    pos = 32 + 1 + 1 + 4 + 4
    numbers = []
    for _ in range(2):
        bits = int.from_bytes(data[pos:pos + 2], "big")
        size = (bits + 7) // 8
        numbers.append(data[pos + 2:pos + 2 + size])
        pos += 2 + size
    return numbers


def ssh1_material(name):
    """An SSH-1 key file's modulus then exponent bytes (what its MD5
    fingerprint covers)."""
    n, e = ssh1_public_numbers(name)
    return n.lstrip(b"\0") + e.lstrip(b"\0")


def key_list_lines():
    """The key list: type, bits and MD5 fingerprint (puttygen's), then the
    SHA-256 fingerprint (ssh-keygen's, as ssh-add -l shows it) and the
    comment."""
    bits, md5, comment = fixture_text("ssh1-1024.fp").split(" ", 2)
    lines = ["\t".join(["ssh1", bits, md5, sha256_fingerprint(ssh1_material("ssh1-1024.key")), comment])]
    for base, comment in expected_ssh2_order():
        sha256 = ssh_keygen_sha256(base)
        check_equal(sha256, sha256_fingerprint(pub_blob(base)), "SHA-256 fingerprint of " + base)
        lines.append((tabbed(fixture_text(base + ".fp")) + "\t" + sha256 + "\t" + comment)[:511])
    return lines


def open_key_list(ctx, h):
    h.send("menu 1")
    return open_modal(ctx, h, "Active public keys", "menu 1")


def test_keys_from_database(ctx):
    work = os.path.join(ctx.work_dir, "keys")
    h = ctx.host("keys", database_text=database_text(work, ENTRIES),
                 config_text="Keyferry_BalloonInfo=0\nKeyferry_BalloonReq=0\n")
    close_load_errors(ctx)
    check_equal(h.state(), ("open", 1), "state after loading")
    # Every password the reload unsealed is sealed again.
    check_equal(h.ok("sealed"), "%d of %d" % (len(ENTRIES), len(ENTRIES)), "sealed passwords after loading")
    client = Client(ctx.bin_dir)
    keys = check_listed_keys(client)

    # Signatures of every kind, each judged by OpenSSL.
    data = b"data to be signed by the agent\x00\xff"
    data_path = os.path.join(work, "data.bin")
    with open(data_path, "wb") as f:
        f.write(data)
    order = expected_ssh2_order()
    index = {base: i for i, (base, _) in enumerate(order)}
    tmp = tempfile.mkdtemp(dir=work)
    seen = set()
    for base in ("rsa2048-enc", "dsa1024", "dsa2048-enc"):
        signature = client.ok("sign", index[base] + 1, windows_path(data_path))[0]
        algorithm, ok = openssl_verifies(base, base64.b64decode(signature), data, tmp)
        check(ok, "OpenSSL refuses the %s signature of %s" % (algorithm, base))
        seen.add(algorithm)
    for flags, name in ((2, "rsa-sha2-256"), (4, "rsa-sha2-512")):
        _, result, reply = client.raw(sign_request(keys[index["rsa2048-enc"]][0], data, flags))
        check_equal(result, 1, "%s result" % name)
        signature = signature_of(bytes.fromhex(reply), "%s reply" % name)
        algorithm, ok = openssl_verifies("rsa2048-enc", signature, data, tmp)
        check_equal(algorithm, name, "signature algorithm for flags %d" % flags)
        check(ok, "OpenSSL refuses the %s signature" % name)
        seen.add(algorithm)
    check_equal(seen, {"ssh-rsa", "ssh-dss", "rsa-sha2-256", "rsa-sha2-512"}, "signature kinds")

    # The key list dialog shows the same keys, SSH-1 first.
    dialog = open_key_list(ctx, h)
    check_equal(ctx.ui.listbox(dialog, 100), key_list_lines(), "key list lines")
    close_modal(ctx, h, dialog, "menu 1")

    # Disabled, the reload events do nothing (a box would hold the answer
    # back); enabling reloads the keys, and the boxes come again.
    h.ok("menu 2")
    h.ok("event 26")
    h.ok("event 49")
    h.send("menu 2")
    close_load_errors(ctx)
    check_equal(h.answer(), "ok", "menu 2 answer")
    check_listed_keys(client)
    # Saving (event 49) reloads too; locked, event 26 leaves the keys alone.
    h.send("event 49")
    close_load_errors(ctx)
    check_equal(h.answer(), "ok", "event 49 answer")
    h.ok("lock")
    h.ok("event 26")
    # Locked, the keys held stay (the key list is the agent's, not the database's).
    dialog = open_key_list(ctx, h)
    check_equal(ctx.ui.listbox(dialog, 100), key_list_lines(), "key list while locked")
    close_modal(ctx, h, dialog, "menu 1")
    h.ok("unlock-answer yes")
    h.send("unlock")  # unlocking sends event 26: a reload with its boxes
    close_load_errors(ctx)
    check_equal(h.answer(), "ok open", "unlock answer")
    check_listed_keys(client)
    h.quit()


def test_version_3_keys_from_database(ctx):
    entries = v3_entries()
    work = os.path.join(ctx.work_dir, "v3keys")
    started = time.monotonic()
    h = ctx.host("v3keys", database_text=database_text(work, entries),
                 config_text="Keyferry_BalloonInfo=0\nKeyferry_BalloonReq=0\n")
    # One box per failing entry, in order; the hostile one is refused before
    # any derivation, so it comes as soon as the host is up.
    for title, _, name, _, outcome in entries:
        if outcome == "loaded":
            continue
        caption = "Error while loading key %s (entry %s)" % (name, title)
        box, shown = ctx.ui.message_box(caption, 60000)
        print("    box for %s after %.2f s (host start included)" % (title, time.monotonic() - started))
        check_equal(shown, outcome, "text under " + caption)
        ctx.ui.click(box, 1)
        ctx.ui.gone(box)
    time.sleep(0.5)
    check(ctx.ui.find("#32770", "Error while loading key hostile-v3.ppk (entry V3hostile)") is None,
          "a second box for the hostile file")
    check_equal(h.state(), ("open", 1), "state after loading")
    client = Client(ctx.bin_dir)
    expected = sorted([(pub_blob("rsa2048"), "rsa2048.ppk comment"), (pub_blob("dsa1024"), "dsa1024.ppk comment")])
    keys = client.list()
    check(keys == expected, "listed keys: %r" % [k[1] for k in keys])
    # The version 3 RSA key signs as its version 2 twin would, by OpenSSL's judgement.
    data = b"signed with a key from a version 3 file"
    data_path = os.path.join(work, "data.bin")
    with open(data_path, "wb") as f:
        f.write(data)
    tmp = tempfile.mkdtemp(dir=work)
    for base in ("rsa2048", "dsa1024"):
        index = [k[0] for k in keys].index(pub_blob(base))
        signature = client.ok("sign", index + 1, windows_path(data_path))[0]
        algorithm, ok = openssl_verifies(base, base64.b64decode(signature), data, tmp)
        check(ok, "OpenSSL refuses the %s signature of %s" % (algorithm, base))
    h.quit()


def certificate_listing(name):
    """What ssh-keygen -L says of a certificate fixture (NAME.L): kind, key
    id, principals and validity (None for forever, else the two times)."""
    kind, key_id, principals, valid, in_principals = None, None, [], None, False
    for line in fixture_text("../certs/%s.L" % name).splitlines():
        text = line.strip()
        if text.startswith("Type: "):
            kind = "host" if " host certificate" in text else "user"
        elif text.startswith('Key ID: "'):
            key_id = text[len('Key ID: "'):-1]
        elif text.startswith("Valid: from "):
            valid = tuple(time.strptime(t, "%Y-%m-%dT%H:%M:%S") for t in text[len("Valid: from "):].split(" to "))
        elif text.startswith("Principals:"):
            in_principals = "(none)" not in text
            continue
        elif text.startswith("Critical Options:"):
            in_principals = False
        elif in_principals and text:
            principals.append(text)
    return kind, key_id, principals, valid


def certificate_key_list_line(name, key, comment):
    """The key list line of a certificate now: its key's type with " cert",
    the key's bits and fingerprints (puttygen's MD5 of the key, ssh-keygen's
    SHA-256), then where now stands against its validity, the certificate's
    kind, key id and principals, and the comment."""
    kind, key_id, principals, valid = certificate_listing(name)
    if valid is None:
        facts = "valid forever"
    else:
        after, before = (calendar.timegm(t) for t in valid)
        shown = [time.strftime("%Y-%m-%d %H:%M", t) for t in valid]
        now = time.time()
        if now < after:
            facts = "not valid before " + shown[0]
        elif now >= before:
            facts = "expired " + shown[1]
        else:
            facts = "valid until " + shown[1]
    facts += '; %s certificate "%s"' % (kind, key_id)
    facts += (" for " + ", ".join(principals)) if principals else ", no principals"
    kind_name, bits, md5 = fixture_text(key + ".fp").split(" ")
    if kind_name == "ssh-ed25519":
        bits = "256"  # puttygen counts 255 bits; the key list follows ssh-keygen
    return "\t".join([kind_name + " cert", bits, md5, ssh_keygen_sha256(key), facts + "; " + comment])


def bad_ca_certified_file(work):
    """puttygen --certificate with the Ed25519 user certificate whose CA
    signature has one bit changed (puttygen does not check it)."""
    os.makedirs(work, exist_ok=True)
    kind, blob, comment = fixture_text("../certs/ed25519-user-cert.pub").split(None, 2)
    blob = bytearray(base64.b64decode(blob))
    blob[-3] ^= 1
    pub = os.path.join(work, "bad-ca-cert.pub")
    with open(pub, "w") as f:
        f.write("%s %s %s\n" % (kind, base64.b64encode(bytes(blob)).decode(), comment))
    out = os.path.join(work, "bad-ca-cert.ppk")
    subprocess.run(["puttygen", os.path.join(FIXTURES, "ed25519.ppk"), "--old-passphrase",
                    os.path.join(FIXTURES, "empty.txt"), "--certificate", pub, "-o", out],
                   check=True, timeout=60, stdin=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def test_certified_keys_from_database(ctx):
    """A certified PPK attachment (puttygen --certificate) gives the
    certificate and its key, both with the file's comment; the certificate
    signs with its key. The key list shows each certificate's key id,
    principals and validity (an expired one marked). A certificate whose CA
    signature does not verify is refused with that reason."""
    work = os.path.join(ctx.work_dir, "certkeys")
    entries = [
        ("Cert", None, "cert.ppk", "../certs/ed25519-user-cert.ppk", "loaded"),
        ("CertEnc", PASSPHRASE, "cert-enc.ppk", "../certs/rsa2048-enc-user-cert.ppk", "loaded"),
        ("Expired", None, "expired.ppk", "../certs/ed25519-expired-cert.ppk", "loaded"),
        ("BadCa", None, "bad-ca.ppk", bad_ca_certified_file(os.path.join(work, "made")),
         "Could not load private key (its certificate is refused: the CA signature does not verify)"),
    ]
    h = ctx.host("certkeys", database_text=database_text(work, entries),
                 config_text="Keyferry_BalloonInfo=0\nKeyferry_BalloonReq=0\n")
    close_load_errors(ctx, [(e[2], e[0], e[4]) for e in entries if e[4] != "loaded"])
    check_equal(h.state(), ("open", 1), "state after loading")

    def cert_blob(name):
        return base64.b64decode(fixture_text("../certs/%s-cert.pub" % name).split()[1])

    expected = sorted([(pub_blob("ed25519"), "ed25519.ppk comment"), (cert_blob("ed25519-user"), "ed25519.ppk comment"),
                       (cert_blob("ed25519-expired"), "ed25519.ppk comment"),
                       (pub_blob("rsa2048-enc"), "rsa2048-enc.ppk comment"),
                       (cert_blob("rsa2048-enc-user"), "rsa2048-enc.ppk comment")])
    client = Client(ctx.bin_dir)
    keys = client.list()
    check(keys == expected, "listed keys: %r" % [k[1] for k in keys])
    data = b"signed through a certificate from the database"
    data_path = os.path.join(work, "data.bin")
    with open(data_path, "wb") as f:
        f.write(data)
    tmp = tempfile.mkdtemp(dir=work)
    index = [k[0] for k in keys].index(cert_blob("rsa2048-enc-user"))
    signature = client.ok("sign", index + 1, windows_path(data_path))[0]
    algorithm, ok = openssl_verifies("rsa2048-enc", base64.b64decode(signature), data, tmp)
    check(ok, "OpenSSL refuses the %s signature made through the certificate" % algorithm)

    # The key list, in the list's order.
    lines = {
        pub_blob("ed25519"): "\t".join(["ssh-ed25519", "256", fixture_text("ed25519.fp").split(" ")[2],
                                        ssh_keygen_sha256("ed25519"), "ed25519.ppk comment"]),
        pub_blob("rsa2048-enc"): (tabbed(fixture_text("rsa2048-enc.fp")) + "\t" + ssh_keygen_sha256("rsa2048-enc") +
                                  "\trsa2048-enc.ppk comment"),
        cert_blob("ed25519-user"): certificate_key_list_line("ed25519-user", "ed25519", "ed25519.ppk comment"),
        cert_blob("ed25519-expired"): certificate_key_list_line("ed25519-expired", "ed25519", "ed25519.ppk comment"),
        cert_blob("rsa2048-enc-user"): certificate_key_list_line("rsa2048-enc-user", "rsa2048-enc",
                                                                 "rsa2048-enc.ppk comment"),
    }
    dialog = open_key_list(ctx, h)
    shown = ctx.ui.listbox(dialog, 100)
    check_equal(shown, [lines[k[0]] for k in keys], "key list lines")
    check(any("\texpired 2020-01-02 00:00; " in line for line in shown), "the expired certificate is marked")
    close_modal(ctx, h, dialog, "menu 1")
    h.quit()


def slow_v3_file(work, base):
    """base's key in a version 3 file with the costliest Argon2 the limits
    allow: a second or two per derivation under Wine."""
    path = os.path.join(work, base + "-slow.ppk")
    subprocess.run(["puttygen", os.path.join(FIXTURES, base + ".ppk"), "--old-passphrase",
                    os.path.join(FIXTURES, "empty.txt"), "-P", "--new-passphrase",
                    os.path.join(FIXTURES, "passphrase.txt"), "--ppk-param",
                    "version=3,kdf=argon2id,memory=262144,passes=8,parallelism=1", "-o", path],
                   check=True, timeout=120, stdin=subprocess.DEVNULL)
    with open(path, "rb") as f:
        return f.read()


def listed_counts(client, runs=3):
    """Key counts of a few lists at once (None: the agent window is not
    there yet)."""
    procs = [client.start("list") for _ in range(runs)]
    counts = []
    for proc in procs:
        out, _ = proc.communicate(timeout=60)
        counts.append(len([line for line in out.splitlines() if line.strip()]) if proc.returncode == 0 else None)
    return counts


def test_lists_during_a_reload_answer_whole_sets(ctx):
    """A reload builds the new keys aside, Argon2 running without the agent
    lock, and swaps them in whole: lists meanwhile are answered, with the
    old set until the swap and the new one after it, never an empty or a
    partial one. On opening, the old set is the empty one; on a save, it is
    the database's keys as they were."""
    work = os.path.join(ctx.work_dir, "slow")
    os.makedirs(work, exist_ok=True)
    entries = [("First", None, "first.ppk", "dsa1024.ppk", "loaded"),
               ("Slow1", PASSPHRASE, "slow1.ppk", slow_v3_file(work, "dsa2048"), "loaded"),
               ("Slow2", PASSPHRASE, "slow2.ppk", slow_v3_file(work, "rsa4096"), "loaded")]
    h = ctx.host("slow", database_text=database_text(work, entries),
                 config_text="Keyferry_BalloonInfo=0\nKeyferry_BalloonReq=0\n")
    client = Client(ctx.bin_dir)
    seen = []
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and 3 not in seen:
        seen += [c for c in listed_counts(client) if c is not None]
    print("    while the database opened: %d answers, key counts %s" % (len(seen), sorted(set(seen))))
    check(set(seen) <= {0, 3}, "lists while the keys loaded saw a partial set: %r" % sorted(set(seen)))
    check(3 in seen, "the keys did not come within 120 s")
    check_equal(h.state(), ("open", 1), "state after loading")

    # A save reloads every key: the three stay listed throughout.
    h.send("event 49")
    during = []
    started = time.monotonic()
    while h.no_answer_yet(0.05) and time.monotonic() - started < 120:
        during += listed_counts(client)
    check_equal(h.answer(), "ok", "event 49 answer")
    print("    during the save's reload (%.1f s): %d answers, key counts %s"
          % (time.monotonic() - started, len(during), sorted(set(during), key=str)))
    check(len(during) >= 2, "requests were not answered while the slow keys loaded: %r" % during)
    check(set(during) == {3}, "lists during the save did not all answer the three keys: %r" % during)
    check_equal(len(client.list()), 3, "keys after the save")
    h.quit()


def make_version_1(base, passphrase=None):
    """A version 1 file of the fixture base.ppk (version 2): its header, and
    its integrity line over the private blob alone: Private-Hash (SHA-1) for
    a plain file, Private-MAC (HMAC-SHA-1 keyed by SHA-1 of the label and the
    passphrase, over the decrypted blob, which OpenSSL decrypts) for an
    encrypted one."""
    lines = fixture_text(base + ".ppk").splitlines()
    lines[0] = lines[0].replace("PuTTY-User-Key-File-2:", "PuTTY-User-Key-File-1:")
    start = next(i for i, line in enumerate(lines) if line.startswith("Private-Lines:")) + 1
    count = int(lines[start - 1].split(":")[1])
    blob = base64.b64decode("".join(lines[start:start + count]))
    if passphrase is None:
        integrity = "Private-Hash: " + hashlib.sha1(blob).hexdigest()
    else:
        words = passphrase.encode()
        key = (hashlib.sha1(b"\0\0\0\0" + words).digest() + hashlib.sha1(b"\0\0\0\1" + words).digest())[:32]
        blob = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", "00" * 16, "-nopad"],
                              input=blob, capture_output=True, check=True, timeout=60).stdout
        mac_key = hashlib.sha1(b"putty-private-key-file-mac-key" + words).digest()
        integrity = "Private-MAC: " + hmac.new(mac_key, blob, hashlib.sha1).hexdigest()
    lines[start + count] = integrity
    return ("\n".join(lines) + "\n").encode()


VERSION_1_CAPTION = "PuTTY Key File Warning"
VERSION_1_TEXT = ("You are loading an SSH-2 private key which has an\nold version of the file format. This means your key\n"
                  "file is not fully tamperproof. Future versions of\nPuTTY may stop supporting this private key format,\n"
                  "so we recommend you convert your key to the new\nformat.\n\nYou can perform this conversion by "
                  "loading the key\ninto PuTTYgen and then saving it again.")


def close_version_1_boxes(ctx, count):
    """count warning boxes come one after the other; then none."""
    for n in range(count):
        box, text = ctx.ui.message_box(VERSION_1_CAPTION, 20000)
        check_equal(text, VERSION_1_TEXT, "warning text")
        ctx.ui.click(box, 1)
        ctx.ui.gone(box)
    time.sleep(1)
    check(ctx.ui.find("#32770", VERSION_1_CAPTION) is None, "a warning box beyond the %d expected" % count)


def test_version_1_warning_once_per_file(ctx):
    """Each version 1 file (an encrypted one as well, which takes two
    attempts) is warned about once while the database is open: not again at
    a save, again after the workspace was locked and unlocked. The same
    file in two entries is one file."""
    work = os.path.join(ctx.work_dir, "v1")
    plain = make_version_1("dsa1024")
    entries = [("Old", None, "old.ppk", plain, "loaded"),
               ("OldAgain", None, "old-again.ppk", plain, "loaded"),
               ("OldEnc", PASSPHRASE, "old-enc.ppk", make_version_1("rsa1024-enc", PASSPHRASE), "loaded")]
    h = ctx.host("v1", database_text=database_text(work, entries),
                 config_text="Keyferry_BalloonInfo=0\nKeyferry_BalloonReq=0\n")
    close_version_1_boxes(ctx, 2)
    client = Client(ctx.bin_dir)
    expected = sorted([(pub_blob("dsa1024"), "dsa1024.ppk comment"), (pub_blob("rsa1024-enc"), "rsa1024-enc.ppk comment")])
    check_equal(sorted(client.list()), expected, "keys of the version 1 files")
    for save in range(2):
        h.send("event 49")
        check_equal(h.answer(30), "ok", "save %d answered without a box" % (save + 1))
        check(ctx.ui.find("#32770", VERSION_1_CAPTION) is None, "a warning box at save %d" % (save + 1))
    check_equal(sorted(client.list()), expected, "keys after the saves")
    h.ok("lock")
    h.ok("unlock-answer yes")
    h.send("unlock")
    close_version_1_boxes(ctx, 2)
    check_equal(h.answer(), "ok open", "unlock answer")
    check_equal(sorted(client.list()), expected, "keys after unlocking")
    h.quit()


def test_empty_key_list_and_about(ctx):
    h = ctx.host("about", database_text="master=secret\n")
    dialog = open_key_list(ctx, h)
    check_equal(ctx.ui.listbox(dialog, 100), [], "key list without keys")
    controls = ctx.ui.controls(dialog)
    check_equal((controls[1]["text"], controls[1]["visible"]), ("&Close", 1), "close button")
    check_equal([controls[i]["visible"] for i in (101, 102)], [0, 0], "hidden buttons")
    ctx.ui.close(dialog)  # the system menu's close
    ctx.ui.gone(dialog)
    check_equal(h.answer(), "ok", "menu 1 answer")

    h.send("event 3")
    about = open_modal(ctx, h, "About Keyferry plugin...", "event 3")
    controls = ctx.ui.all_controls(about)
    statics = [c["text"] for c in controls if c["class"] == "Static" and (c["style"] & 0x1F) != 3]
    check_equal(statics, ABOUT_STATICS, "about texts")
    check_equal(len([c for c in controls if c["class"] == "Static" and (c["style"] & 0x1F) == 3]), 1, "about icon")
    check_equal(ctx.ui.controls(about)[1]["text"], "OK", "about button")
    close_modal(ctx, h, about, "event 3")
    h.quit()


GOOD_ENTRIES = [ENTRIES[0], ENTRIES[1]]
LOCKED_KEYS = [(pub_blob("rsa2048-enc"), "rsa2048-enc.ppk comment"), (pub_blob("dsa1024"), "dsa1024.ppk comment")]


def locked_host(ctx, name, balloon_req):
    # Balloon settings on: every request reads the system's handle table;
    # the clients are started one at a time (Wine 8's wineserver may crash
    # when the table is read while processes start, see
    # hostile_clients_test.py).
    work = os.path.join(ctx.work_dir, name)
    h = ctx.host(name, database_text=database_text(work, GOOD_ENTRIES), locked=True,
                 config_text="Keyferry_BalloonReq=%d\nKeyferry_BalloonInfo=1\n" % balloon_req)
    check_equal(h.state(), ("locked", 1), "started locked")
    return h, Client(ctx.bin_dir)


def waiting(proc, seconds=1.5):
    """The client is still waiting for its answer after a while."""
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return True
    return False


def program_path(ctx):
    return windows_path(os.path.join(ctx.bin_dir, "agent-request.exe"))


def test_locked_balloon_click_and_unlock(ctx):
    h, client = locked_host(ctx, "locked_yes", 1)
    proc = client.start("list")
    text = "[putty] %s requested SSH pubkey authentication\nClick here to unlock workspace..." % program_path(ctx)
    ctx.ui.balloon(text, 30000)
    check(waiting(proc), "the request did not wait for the balloon")
    check(ctx.ui.find(*UNLOCK_DIALOG) is None, "unlock dialog before the click")
    h.ok("unlock-answer yes")
    h.ok("balloon-click")
    out, err = proc.communicate(timeout=60)
    check_equal(proc.returncode, 0, "list after unlocking (%s)" % err.strip())
    listed = [(base64.b64decode(line.split(" ", 1)[0]), line.split(" ", 1)[1]) for line in out.splitlines()]
    check_equal(sorted(listed), sorted(LOCKED_KEYS), "keys after unlocking")
    check_equal(h.state(), ("open", 1), "state after unlocking")
    h.quit()


def refused_raw(proc, what):
    out, _ = proc.communicate(timeout=90)
    result, reply = parse_raw(out)
    check_equal(result, 0, what + ": result")
    check_equal(reply, LIST_REQUEST, what + ": the mapping was written")
    check(proc.returncode != 0, what + ": exit code 0")


def test_locked_refusals(ctx):
    # Clicked, but the unlock is declined.
    h, client = locked_host(ctx, "locked_no", 1)
    proc = client.start("raw", LIST_REQUEST.hex())
    check(waiting(proc), "the request did not wait for the balloon")
    h.ok("unlock-answer no")
    h.ok("balloon-click")
    refused_raw(proc, "unlock declined")
    check_equal(h.state(), ("locked", 1), "state after the declined unlock")

    # The balloon times out: no unlock dialog.
    proc = client.start("raw", LIST_REQUEST.hex())
    check(waiting(proc), "the request did not wait for the balloon")
    h.ok("balloon-timeout")
    refused_raw(proc, "balloon timed out")
    check(ctx.ui.find(*UNLOCK_DIALOG) is None, "unlock dialog after a time-out")

    # Nothing happens: after 40 seconds the request is refused, no dialog.
    start = time.time()
    proc = client.start("raw", LIST_REQUEST.hex())
    refused_raw(proc, "no outcome")
    elapsed = time.time() - start
    check(elapsed >= 39, "refused after %.1f s, before the 40 s wait was over" % elapsed)
    check(ctx.ui.find(*UNLOCK_DIALOG) is None, "unlock dialog after the wait")
    print("  no outcome: refused after %.1f s" % elapsed)
    h.quit()


def unlock_dialog(ctx):
    """The host's unlock dialog, once its controls are there."""
    dialog = ctx.ui.wait(*UNLOCK_DIALOG, ms=20000)
    for _ in range(100):
        if 2 in ctx.ui.controls(dialog):
            return dialog
        time.sleep(0.05)
    raise AssertionError("the unlock dialog has no buttons")


def test_locked_without_balloon(ctx):
    h, client = locked_host(ctx, "locked_dialog", 0)
    # The unlock dialog comes at once; cancelling it refuses the request.
    proc = client.start("raw", LIST_REQUEST.hex())
    dialog = unlock_dialog(ctx)
    ctx.ui.click(dialog, 2)
    refused_raw(proc, "unlock dialog cancelled")
    # The right master password answers it.
    proc = client.start("list")
    dialog = unlock_dialog(ctx)
    ctx.ui.settext(dialog, 101, "secret")
    ctx.ui.click(dialog, 1)
    out, err = proc.communicate(timeout=60)
    check_equal(proc.returncode, 0, "list after the unlock dialog (%s)" % err.strip())
    check_equal(len(out.splitlines()), 2, "keys listed")
    h.quit()


def test_unlocked_info_balloon(ctx, screenshot=None):
    work = os.path.join(ctx.work_dir, "info")
    h = ctx.host("info", database_text=database_text(work, GOOD_ENTRIES),
                 config_text="Keyferry_BalloonInfo=1\n")
    client = Client(ctx.bin_dir)
    check_equal(h.state(), ("open", 1), "state")
    start = time.time()
    keys = client.list()
    answered = time.time() - start
    check_equal(sorted(keys), sorted(LOCKED_KEYS), "keys listed")
    balloon = ctx.ui.balloon("Authenticating %s with SSH public key..." % program_path(ctx), 30000)
    print("  list answered in %.1f s; the balloon showed afterwards" % answered)
    if screenshot:
        tray = ctx.ui.info(ctx.ui.wait("__winex11_standalone_tray", "*", 5000))
        right = max(balloon["x"] + balloon["width"], tray["x"] + tray["width"])
        bottom = max(balloon["y"] + balloon["height"], tray["y"] + tray["height"])
        grab_screen(screenshot, 0, 0, right, bottom)
        h.quit()
        return

    # A program path of 240 characters: the text is cut to 254.
    need = 240 - len(windows_path(os.path.join(work, "agent-request.exe"))) - 1
    folder = os.path.join(work, "d" * need)
    long_exe = os.path.join(folder, "agent-request.exe")
    check_equal(len(windows_path(long_exe)), 240, "length of the long path")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(client.exe, long_exe)
    long_client = Client(ctx.bin_dir)
    long_client.exe = long_exe
    check_equal(sorted(long_client.list()), sorted(LOCKED_KEYS), "keys listed from the long path")
    text = ("Authenticating %s with SSH public key..." % windows_path(long_exe))[:254]
    ctx.ui.balloon(text, 40000)
    h.quit()


def test_info_balloon_names_a_certificate(ctx):
    """A signature through a certified attachment's certificate: the
    information balloon names the certificate with its key id (as
    ssh-keygen -L shows it); through its key, the text is as ever."""
    entries = [("Cert", None, "cert.ppk", "../certs/ed25519-user-cert.ppk", "loaded")]
    work = os.path.join(ctx.work_dir, "certballoon")
    h = ctx.host("certballoon", database_text=database_text(work, entries), config_text="Keyferry_BalloonInfo=1\n")
    check_equal(h.state(), ("open", 1), "state")
    client = Client(ctx.bin_dir)
    keys = client.list()
    ctx.ui.balloon("Authenticating %s with SSH public key..." % program_path(ctx), 30000)  # the list's
    data_path = os.path.join(work, "data.bin")
    with open(data_path, "wb") as f:
        f.write(b"signed through a certificate, named in the balloon")
    certificate = base64.b64decode(fixture_text("../certs/ed25519-user-cert.pub").split()[1])
    _, key_id, _, _ = certificate_listing("ed25519-user")
    blobs = [k[0] for k in keys]
    client.ok("sign", blobs.index(certificate) + 1, windows_path(data_path))
    ctx.ui.balloon('Authenticating %s with SSH certificate "%s"...' % (program_path(ctx), key_id), 30000)
    client.ok("sign", blobs.index(pub_blob("ed25519")) + 1, windows_path(data_path))
    ctx.ui.balloon("Authenticating %s with SSH public key..." % program_path(ctx), 30000)
    h.quit()


def take_key_list_screenshot(ctx, path):
    work = os.path.join(ctx.work_dir, "screenshot")
    entries = [e for e in ENTRIES if e[4] in ("loaded", "skipped")]
    entries += [("Cert", None, "cert.ppk", "../certs/ed25519-user-cert.ppk", "loaded"),
                ("Expired", None, "expired.ppk", "../certs/ed25519-expired-cert.ppk", "loaded")]
    h = ctx.host("screenshot", database_text=database_text(work, entries),
                 config_text="Keyferry_BalloonInfo=0\n")
    dialog = open_key_list(ctx, h)
    info = ctx.ui.info(dialog)
    grab_screen(path, info["x"], info["y"], info["width"], info["height"])
    close_modal(ctx, h, dialog, "menu 1")
    h.quit()


TESTS = [
    test_keys_from_database,
    test_version_3_keys_from_database,
    test_certified_keys_from_database,
    test_lists_during_a_reload_answer_whole_sets,
    test_version_1_warning_once_per_file,
    test_empty_key_list_and_about,
    test_locked_balloon_click_and_unlock,
    test_locked_refusals,
    test_locked_without_balloon,
    test_unlocked_info_balloon,
    test_info_balloon_names_a_certificate,
]


def take_balloon_screenshot(ctx, path):
    test_unlocked_info_balloon(ctx, path)


SUITE = Suite(TESTS, context=Context, ui=True,
              screenshots=[("take_key_list_screenshot", take_key_list_screenshot, "key-list.png"),
                           ("take_balloon_screenshot", take_balloon_screenshot, "balloon.png")])
