"""Many keys, made fast, for the capacity tests and the benchmark: RSA keys
built from a small pool of primes (those of a few RSA keys from ssh-keygen;
every pair of primes is a key of its own, so 46 primes give 1035), DSA keys that share the domain parameters of
the dsa1024 fixture, and ECDSA and Ed25519 keys from ssh-keygen, run several
at a time. Each key can be written as an OpenSSH private key file (for
ssh-add) and as a plain PPK version 2 file (for keyferry-agent --key and the
plug-in's attachments).

The RSA and DSA keys are sound keys of their kind, but keys that share
primes are not keys anyone should use: they are test material only.
"""
import base64
import concurrent.futures
import hashlib
import hmac
import math
import os
import random
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "keyfiles")

KINDS = ("rsa1024", "rsa2048", "dsa", "ecdsa256", "ecdsa384", "ecdsa521", "ed25519")
# ssh-keygen runs at a time: the machine is shared.
PARALLEL = max(1, min(8, (os.cpu_count() or 2) // 2))


def u32(value):
    return struct.pack(">I", value)


def string(data):
    return u32(len(data)) + data


def mpint(value):
    if value == 0:
        return u32(0)
    data = value.to_bytes((value.bit_length() + 8) // 8, "big")  # a leading zero when the top bit is set
    return string(data)


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("truncated")
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())

    def mpint(self):
        return int.from_bytes(self.string(), "big")


class Key:
    """One key: its algorithm name, public blob, the private fields in the
    order of the agent protocol's add message (and of OpenSSH's files), the
    private blob of a PPK file, and its comment."""

    def __init__(self, name, blob, agent_fields, ppk_private, comment):
        self.name = name
        self.blob = blob
        self.agent_fields = agent_fields
        self.ppk_private = ppk_private
        self.comment = comment

    def pub_line(self):
        return "%s %s %s" % (self.name, base64.b64encode(self.blob).decode(), self.comment)

    def add_message(self):
        """The SSH2_AGENTC_ADD_IDENTITY payload (type byte included)."""
        return bytes([17]) + string(self.name.encode()) + self.agent_fields + string(self.comment.encode())

    def openssh_private(self):
        check = random.getrandbits(32)
        section = u32(check) + u32(check) + string(self.name.encode()) + self.agent_fields + \
            string(self.comment.encode())
        pad = 1
        while len(section) % 8:
            section += bytes([pad])
            pad += 1
        body = b"openssh-key-v1\x00" + string(b"none") + string(b"none") + string(b"") + u32(1) + \
            string(self.blob) + string(section)
        text = base64.b64encode(body).decode()
        lines = [text[i:i + 70] for i in range(0, len(text), 70)]
        return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + "\n".join(lines) + "\n-----END OPENSSH PRIVATE KEY-----\n"

    def ppk(self):
        """A plain PPK version 2 file."""
        mac_key = hashlib.sha1(b"putty-private-key-file-mac-key").digest()
        mac = hmac.new(mac_key, string(self.name.encode()) + string(b"none") + string(self.comment.encode()) +
                       string(self.blob) + string(self.ppk_private), hashlib.sha1).hexdigest()

        def lines(data):
            text = base64.b64encode(data).decode()
            return [text[i:i + 64] for i in range(0, len(text), 64)]
        public, private = lines(self.blob), lines(self.ppk_private)
        return "\n".join(["PuTTY-User-Key-File-2: " + self.name, "Encryption: none", "Comment: " + self.comment,
                          "Public-Lines: %d" % len(public)] + public +
                         ["Private-Lines: %d" % len(private)] + private + ["Private-MAC: " + mac]) + "\n"


# --- RSA from a pool of primes ----------------------------------------------

def rsa_primes(bits, wanted, workdir):
    """At least wanted distinct primes of bits / 2 bits, from the RSA keys
    ssh-keygen makes (two primes each)."""
    folder = os.path.join(workdir, "keygen-rsa%d" % bits)
    os.makedirs(folder, exist_ok=True)

    def make(i):
        path = os.path.join(folder, "k%04d" % i)
        if not os.path.exists(path):
            subprocess.run(["ssh-keygen", "-q", "-N", "", "-C", "", "-t", "rsa", "-b", str(bits), "-f", path],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
        with open(path) as f:
            text = "".join(line.strip() for line in f if not line.startswith("-----"))
        reader = Reader(base64.b64decode(text))
        reader.take(15)
        for _ in range(3):
            reader.string()
        reader.u32()
        reader.string()
        section = Reader(reader.string())
        section.u32()
        section.u32()
        section.string()
        for _ in range(4):  # n, e, d, iqmp
            section.mpint()
        return section.mpint(), section.mpint()
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        pairs = list(pool.map(make, range((wanted + 1) // 2)))
    return sorted({prime for pair in pairs for prime in pair})


def rsa_keys(bits, count, comment, workdir):
    e = 65537
    wanted = 2
    while wanted * (wanted - 1) // 2 < count * 11 // 10 + 2:  # a few spare: some products fall short of bits
        wanted += 1
    primes = rsa_primes(bits, wanted, workdir)
    keys = []
    for i in range(len(primes)):
        for j in range(i + 1, len(primes)):
            if len(keys) == count:
                return keys
            p, q = primes[j], primes[i]
            n = p * q
            if n.bit_length() != bits:
                continue
            d = pow(e, -1, (p - 1) * (q - 1) // math.gcd(p - 1, q - 1))
            iqmp = pow(q, -1, p)
            blob = string(b"ssh-rsa") + mpint(e) + mpint(n)
            fields = mpint(n) + mpint(e) + mpint(d) + mpint(iqmp) + mpint(p) + mpint(q)
            ppk_private = mpint(d) + mpint(p) + mpint(q) + mpint(iqmp)
            keys.append(Key("ssh-rsa", blob, fields, ppk_private, comment(len(keys))))
    raise ValueError("too few RSA keys from %d primes" % len(primes))


# --- DSA on the fixture's domain parameters ---------------------------------

def dsa_domain():
    with open(os.path.join(FIXTURES, "dsa1024.pub")) as f:
        blob = base64.b64decode(f.read().split()[1])
    reader = Reader(blob)
    reader.string()
    return reader.mpint(), reader.mpint(), reader.mpint()


def dsa_keys(count, comment, rng):
    p, q, g = dsa_domain()
    keys = []
    for i in range(count):
        x = rng.randrange(1, q)
        y = pow(g, x, p)
        blob = string(b"ssh-dss") + mpint(p) + mpint(q) + mpint(g) + mpint(y)
        keys.append(Key("ssh-dss", blob, mpint(p) + mpint(q) + mpint(g) + mpint(y) + mpint(x), mpint(x),
                        comment(i)))
    return keys


# --- ECDSA and Ed25519 from ssh-keygen --------------------------------------

def parse_openssh_private(path):
    """(name, public blob, private fields) of an unencrypted OpenSSH file."""
    with open(path) as f:
        text = "".join(line.strip() for line in f if not line.startswith("-----"))
    reader = Reader(base64.b64decode(text))
    if reader.take(15) != b"openssh-key-v1\x00" or reader.string() != b"none":
        raise ValueError("not a plain OpenSSH key file: " + path)
    reader.string()
    reader.string()
    reader.u32()
    blob = reader.string()
    section = Reader(reader.string())
    section.u32()
    section.u32()
    name = section.string().decode()
    start = section.at
    if name == "ssh-ed25519":
        section.string()
        secret = section.string()
        ppk_private = string(secret[:32])
    else:
        section.string()
        section.string()
        ppk_private = mpint(section.mpint())
    return name, blob, section.data[start:section.at], ppk_private


def keygen_keys(kind, count, comment, workdir):
    folder = os.path.join(workdir, "keygen-" + kind)
    os.makedirs(folder, exist_ok=True)
    args = ["-t", "ed25519"] if kind == "ed25519" else ["-t", "ecdsa", "-b", kind[5:]]

    def make(i):
        path = os.path.join(folder, "k%04d" % i)
        if not os.path.exists(path):
            subprocess.run(["ssh-keygen", "-q", "-N", "", "-C", "", "-f", path] + args, check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)
        return parse_openssh_private(path)
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        parsed = list(pool.map(make, range(count)))
    return [Key(name, blob, fields, ppk_private, comment(i)) for i, (name, blob, fields, ppk_private)
            in enumerate(parsed)]


def make_keys(kind, count, workdir, prefix=None, seed=1):
    """count keys of kind (one of KINDS), commented PREFIX-0001 and on (the
    kind by default); ssh-keygen's files are kept under workdir."""
    prefix = prefix or kind

    def comment(i):
        return "%s-%04d" % (prefix, i + 1)
    rng = random.Random("%s/%d" % (kind, seed))
    if kind.startswith("rsa"):
        return rsa_keys(int(kind[3:]), count, comment, workdir)
    if kind == "dsa":
        return dsa_keys(count, comment, rng)
    if kind.startswith("ecdsa") or kind == "ed25519":
        return keygen_keys(kind, count, comment, workdir)
    raise ValueError(kind)


def write_files(keys, folder, form):
    """Writes each key as form ("openssh" or "ppk") into folder; the paths,
    in the keys' order."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i, key in enumerate(keys):
        path = os.path.join(folder, "%s-%04d%s" % (key.name, i, ".ppk" if form == "ppk" else ""))
        with open(path, "w") as f:
            f.write(key.ppk() if form == "ppk" else key.openssh_private())
        os.chmod(path, 0o600)
        paths.append(path)
    return paths


def identity_list_length(keys):
    """The length of the SSH-2 identity list reply that holds keys."""
    return 4 + 1 + 4 + sum(4 + len(k.blob) + 4 + len(k.comment.encode()) for k in keys)


def ppk_with_comment(path, comment):
    """The plain PPK version 2 file at path with another comment (its MAC
    made anew): for comments longer than a command line takes."""
    with open(path) as f:
        lines = f.read().splitlines()
    name = lines[0].split(": ", 1)[1]
    if lines[1] != "Encryption: none":
        raise ValueError("not a plain PPK file: " + path)
    at = 3
    public_count = int(lines[at].split(": ")[1])
    public = base64.b64decode("".join(lines[at + 1:at + 1 + public_count]))
    at += 1 + public_count
    private_count = int(lines[at].split(": ")[1])
    private = base64.b64decode("".join(lines[at + 1:at + 1 + private_count]))
    return Key(name, public, b"", private, comment).ppk()
