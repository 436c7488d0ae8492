"""Session binding and a destination-constrained key on one of the
plug-in's channels, the same checks for each: a channel with connections
(the Cygwin/MSYS emulation, the Windows OpenSSH pipe) keeps every
connection's bindings, and the key is listed and signs on a connection as
the bindings there allow; the WM_COPYDATA channel has no connections, so a
bind is refused and the key, listed, signs nothing.

Keys and signatures are Ed25519, made here with the cryptography package.
Imported by the drivers; not a driver itself."""
import struct

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from winetest import check, check_equal

SUCCESS = bytes([0, 0, 0, 1, 6])
FAILURE = bytes([0, 0, 0, 1, 5])
EXTENSION_FAILURE = bytes([0, 0, 0, 1, 28])


def string(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack(">I", len(data)) + data


class Ed25519Key:
    def __init__(self, fill):
        self.private = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([fill]) * 32)
        self.point = self.private.public_key().public_bytes(serialization.Encoding.Raw,
                                                            serialization.PublicFormat.Raw)
        self.seed = bytes([fill]) * 32

    def blob(self):
        return string("ssh-ed25519") + string(self.point)

    def sign(self, data):
        return string("ssh-ed25519") + string(self.private.sign(data))

    def verifies(self, signature_blob, data):
        try:
            self.private.public_key().verify(signature_blob[4 + 11 + 4:], data)
            return True
        except Exception:
            return False


USER = Ed25519Key(0x61)
HOST1 = Ed25519Key(0x62)
HOST2 = Ed25519Key(0x63)


def bind(host, session_id, forwarding=False):
    return (bytes([27]) + string("session-bind@openssh.com") + string(host.blob()) + string(session_id) +
            string(host.sign(session_id)) + bytes([1 if forwarding else 0]))


def hop(user, host_name, keys):
    fields = string(user) + string(host_name) + string(b"")
    for key in keys:
        fields += string(key.blob()) + bytes([0])
    return string(fields)


def add_restricted_to_host1(key=USER, comment="restricted key"):
    """Type 25: key, allowed from here to host1 only."""
    rule = string(hop("", "", []) + hop("", "host1", [HOST1]) + string(b""))
    constraint = bytes([255]) + string("restrict-destination-v00@openssh.com") + string(rule)
    return (bytes([25]) + string("ssh-ed25519") + string(key.point) + string(key.seed + key.point) +
            string(comment) + constraint)


def user_auth(session_id, host, key=USER, user="alice"):
    return (string(session_id) + bytes([50]) + string(user) + string("ssh-connection") +
            string("publickey-hostbound-v00@openssh.com") + bytes([1]) + string("ssh-ed25519") +
            string(key.blob()) + string(host.blob()))


def sign_request(data, key=USER):
    return bytes([13]) + string(key.blob()) + string(data) + struct.pack(">I", 0)


def listed_blobs(reply):
    check(len(reply) >= 9 and reply[4] == 12, "identity list reply: %r" % reply[:16])
    count = struct.unpack(">I", reply[5:9])[0]
    at, blobs = 9, []
    for _ in range(count):
        n = struct.unpack(">I", reply[at:at + 4])[0]
        blobs.append(reply[at + 4:at + 4 + n])
        at += 4 + n
        at += 4 + struct.unpack(">I", reply[at:at + 4])[0]
    return blobs


def signature_in(reply):
    check(len(reply) > 9 and reply[4] == 14, "sign reply: %r" % reply[:16])
    return reply[9:]


SESSION1 = b"\x01" * 32
SESSION2 = b"\x02" * 32


def check_connections_keep_bindings(open_connection, what):
    """open_connection() gives a new connection with request(payload) ->
    reply bytes. The key is added on one; another bound to host2 neither
    lists it nor signs with it; one bound to host1 lists it and signs its
    own session's authentication only; the query names the extensions."""
    adder = open_connection()
    check_equal(adder.request(add_restricted_to_host1()), SUCCESS, "%s: add restricted to host1" % what)

    to_host2 = open_connection()
    check_equal(to_host2.request(bind(HOST2, SESSION2)), SUCCESS, "%s: bind to host2" % what)
    check(USER.blob() not in listed_blobs(to_host2.request(bytes([11]))),
          "%s: the key is listed on a connection bound to host2" % what)
    check_equal(to_host2.request(sign_request(user_auth(SESSION2, HOST2))), FAILURE,
                "%s: signature for host2" % what)

    to_host1 = open_connection()
    check_equal(to_host1.request(bind(HOST1, SESSION1)), SUCCESS, "%s: bind to host1" % what)
    check(USER.blob() in listed_blobs(to_host1.request(bytes([11]))),
          "%s: the key is not listed on a connection bound to host1" % what)
    data = user_auth(SESSION1, HOST1)
    check(USER.verifies(signature_in(to_host1.request(sign_request(data))), data),
          "%s: the signature for host1 does not verify" % what)
    check_equal(to_host1.request(sign_request(user_auth(SESSION2, HOST1))), FAILURE,
                "%s: signature for another session" % what)
    check_equal(to_host1.request(sign_request(b"a file to sign")), FAILURE, "%s: other data" % what)
    # Bound for authentication: nothing more binds on it.
    check_equal(to_host1.request(bind(HOST2, SESSION2)), EXTENSION_FAILURE, "%s: a second bind" % what)
    check_equal(to_host1.request(bytes([27]) + string("query")),
                struct.pack(">I", 1 + 4 + 5 + 4 + 5 + 4 + 24) + bytes([29]) + string("query") + string("query") +
                string("session-bind@openssh.com"), "%s: query" % what)
    check_equal(adder.request(bytes([18]) + string(USER.blob())), SUCCESS, "%s: remove the key" % what)


def check_single_requests_bind_nothing(request, what):
    """request(payload) -> reply bytes, each on a connection of its own
    (the WM_COPYDATA channel): a bind is refused, the restricted key is
    listed and signs nothing."""
    check_equal(request(add_restricted_to_host1()), SUCCESS, "%s: add restricted to host1" % what)
    check_equal(request(bind(HOST1, SESSION1)), EXTENSION_FAILURE, "%s: bind" % what)
    check(USER.blob() in listed_blobs(request(bytes([11]))), "%s: the key is not listed" % what)
    check_equal(request(sign_request(user_auth(SESSION1, HOST1))), FAILURE, "%s: signature" % what)
    check_equal(request(bytes([18]) + string(USER.blob())), SUCCESS, "%s: remove the key" % what)
