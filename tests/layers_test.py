#!/usr/bin/env python3
"""Which folder may include which: every quoted include names its folder from
the top of the tree, and points down the layers, never up or sideways.

    python3 tests/layers_test.py [ROOT]

Prints each offending include (file:line) and exits 1 when there is one.
"""
import os
import re
import sys
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))

# framework/ has three parts: base/ (portable: memory, byte order, owners,
# secret text, fatal errors), win/ (the Windows layer) and posix/ (the
# POSIX pieces). The core stands on base/ alone, so that it builds and runs
# the same everywhere.
BASE = "framework/base"
WIN = "framework/win"
POSIX = "framework/posix"
CORE = {BASE, "crypto", "pubkey", "agent"}
# What each product folder may include besides itself (a folder, or one
# file of another). The core knows nothing of the channels, the plug-in or
# the programs; the stand-in host meets the plug-in only at run time (the
# interfaces both sides declare are plugin/host_api.h and plugin/host_object.h).
ALLOWED = {
    BASE: set(),
    WIN: {BASE},
    POSIX: {BASE},
    "crypto": {BASE},
    "pubkey": {"crypto", BASE},
    "agent": {"pubkey", "crypto", BASE},
    "keyfiles": CORE,
    "channel": CORE,
    "cygwin": CORE | {"channel", WIN},
    "pipe": CORE | {"channel", WIN},
    "transport": CORE | {"channel", "cygwin", "pipe", WIN},
    "plugin": CORE | {"keyfiles", "channel", "cygwin", "pipe", "transport", "resources", WIN},
    "resources": {BASE},  # the generated version header
    "host": {"crypto", BASE, WIN, "plugin/host_api.h", "plugin/host_object.h"},
    "tools/keyferry-agent": CORE | {"keyfiles", "channel", POSIX},
    "tools/keyferry-bridge": {"crypto", BASE, POSIX},
    "tools/agent-request": {"crypto", BASE, WIN},
    "tools": {BASE, WIN},  # the UI driver
}
# Tables made at build time, in the build tree under their test's folder.
GENERATED = {"framework/base/version.h", "tests/crypto/blake2b_vectors.inc", "tests/pubkey/bignum_vectors.inc", "tests/pubkey/rfc6979_candidates.inc"}
SOURCE = re.compile(r"\.(h|cpp|c|inc|rc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The layer a path belongs to: its first folder, or two for framework/, tools/ and tests/."""
    parts = path.split("/")
    return "/".join(parts[:2]) if parts[0] in ("framework", "tools", "tests") and len(parts) > 2 else parts[0]


def sources(root):
    skip = {"build", ".git"}
    for top in sorted(os.listdir(root)):
        if top in skip or top.startswith(".") or not os.path.isdir(os.path.join(root, top)):
            continue
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(names):
                if SOURCE.search(name):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def offences(root):
    """(file:line, text) for every include that breaks a rule."""
    found = []
    for path in sources(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        own = folder_of(path)
        for match in INCLUDE.finditer(text):
            name = match.group(1)
            where = "%s:%d" % (path, text.count("\n", 0, match.start()) + 1)
            if "/" not in name:
                found.append((where, '"%s" does not name its folder' % name))
                continue
            if not os.path.isfile(os.path.join(root, name)) and name not in GENERATED:
                found.append((where, '"%s" is no file of the tree' % name))
                continue
            target = folder_of(name)
            if own in ALLOWED and target != own and target not in ALLOWED[own] and name not in ALLOWED[own]:
                found.append((where, '%s/ may not include "%s"' % (own, name)))
    return found


class LayersTest(unittest.TestCase):
    def test_every_include_names_its_folder_and_points_down(self):
        found = offences(ROOT)
        self.assertEqual([], ["%s: %s" % item for item in found])

    def test_every_product_folder_has_its_rule(self):
        # A new folder gets a line in ALLOWED, so that it is checked too.
        product = {folder_of(p) for p in sources(ROOT) if not p.startswith(("tests/", "bench/"))}
        self.assertEqual(set(), product - set(ALLOWED))

    def test_the_rules_catch_an_include_up_the_layers(self):
        # The check itself: a core file that reaches for the plug-in, and one
        # that leaves out its folder.
        import tempfile
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "crypto"))
            os.makedirs(os.path.join(root, "plugin"))
            with open(os.path.join(root, "plugin", "keyferry_plugin.h"), "w") as f:
                f.write("\n")
            with open(os.path.join(root, "crypto", "sha1.h"), "w") as f:
                f.write("\n")
            with open(os.path.join(root, "crypto", "hmac.cpp"), "w") as f:
                f.write('#include "crypto/sha1.h"\n#include "plugin/keyferry_plugin.h"\n#include "sha1.h"\n')
            self.assertEqual([("crypto/hmac.cpp:2", 'crypto/ may not include "plugin/keyferry_plugin.h"'),
                              ("crypto/hmac.cpp:3", '"sha1.h" does not name its folder')],
                             offences(root))

    def test_the_rules_keep_the_core_off_the_platform_parts(self):
        # A core file that reaches for the Windows or the POSIX part of
        # framework/ is reported; the same includes are fine in a channel and
        # in keyferry-agent, and the stand-in host may include the plug-in's
        # interface declarations but nothing else of the plug-in.
        import tempfile
        with tempfile.TemporaryDirectory() as root:
            files = {
                "framework/base/memory.h": "\n",
                "framework/win/win32.h": "\n",
                "framework/posix/whole_file.h": "\n",
                "plugin/host_api.h": "\n",
                "plugin/keyferry_plugin.h": "\n",
                "agent/key_store.cpp": '#include "framework/base/memory.h"\n#include "framework/win/win32.h"\n',
                "channel/framed_connection.cpp": '#include "framework/posix/whole_file.h"\n',
                "framework/base/secret_text.cpp": '#include "framework/win/win32.h"\n',
                "pipe/pipe_channel.cpp": '#include "framework/base/memory.h"\n#include "framework/win/win32.h"\n',
                "tools/keyferry-agent/main.cpp": '#include "framework/posix/whole_file.h"\n#include "framework/win/win32.h"\n',
                "host/kphost.cpp": '#include "plugin/host_api.h"\n#include "plugin/keyferry_plugin.h"\n',
            }
            for name, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            self.assertEqual([("agent/key_store.cpp:2", 'agent/ may not include "framework/win/win32.h"'),
                              ("channel/framed_connection.cpp:1", 'channel/ may not include "framework/posix/whole_file.h"'),
                              ("framework/base/secret_text.cpp:1", 'framework/base/ may not include "framework/win/win32.h"'),
                              ("host/kphost.cpp:2", 'host/ may not include "plugin/keyferry_plugin.h"'),
                              ("tools/keyferry-agent/main.cpp:2", 'tools/keyferry-agent/ may not include "framework/win/win32.h"')],
                             offences(root))


if __name__ == "__main__":
    unittest.main(verbosity=2)
