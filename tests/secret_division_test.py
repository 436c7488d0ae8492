#!/usr/bin/env python3
"""Checks the object code of the cryptography and the arithmetic (crypto/
and pubkey/) for integer divisions: an x86 division takes a time that
depends on its operands, and memcheck, which shows every branch and every
address computed from a secret, does not see one (valgrind computes a
division's result and passes the marks on). So every division instruction
(div, idiv) and every call of the compiler's division routines (__udivdi3,
__udivmoddi4, ... on 32-bit x86, __udivti3, ... for 128-bit numbers) must
be in a function listed in ALLOWED below, at most as often as listed, with
the reason its operands are public. A new division anywhere else fails the
test, as does one more in a listed function.

    secret_division_test.py OBJDUMP OBJECT...

Run on the optimised trees, native (x86-64) and the i686 cross build, as
their CTest entry secret_division_test (tests/CMakeLists.txt).
"""
import re
import subprocess
import sys
import unittest

# function (as objdump -C names it, without its parameters) -> (at most this
# many divisions, why their operands are public).
ALLOWED = {
    "Argon2Derive": (2, "the lane count and the lane length: parameters from the key file's header, public; "
                        "the reference lane of data-dependent addressing is random % lanes, and Argon2d and "
                        "Argon2id's second half address memory by the password anyway, by design"),
    "AesSetKey": (1, "i % (key length in words): the key schedule's step, by the key's length alone"),
    "MontgomeryResidue": (1, "the number of pieces, from the lengths of x and of the modulus (in words)"),
    "LimbsPowSecret": (8, "the number of windows, from the exponent's length in words and the window's width, "
                          "both public: once for each fixed length the 64-bit exponentiation is compiled for, "
                          "inlined here"),
    "MontgomeryPowSecret": (1, "the number of windows, from the exponent's length in words (the key size)"),
    "FormatCertificateTime": (2, "a certificate's validity time turned into a date for display: public, like the "
                                 "whole certificate (64-bit divisions by constants, routines on i686)"),
    "WordsReduce": (1, "the public long division (Knuth's algorithm D), used only on public numbers: it "
                       "branches on its operands, which memcheck would report on a secret"),
}

DIVISION = re.compile(r"^\s*[0-9a-f]+:\s+(i?div[bwlq]?)\s")
ROUTINE = re.compile(r"\b_*((?:u?div|u?mod|udivmod|divmod)[dt]i[34])\b")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")


def divisions(objdump, path):
    """[(function, what)] of the divisions in one object file."""
    text = subprocess.run([objdump, "-d", "-r", "-C", "--no-show-raw-insn", path], check=True,
                          capture_output=True, text=True).stdout
    found = []
    function = None
    for line in text.splitlines():
        m = FUNCTION.match(line)
        if m:
            function = m.group(1)
            continue
        m = DIVISION.match(line)
        if m:
            found.append((function, m.group(1)))
            continue
        if "R_" in line or "DISP32" in line or "call" in line:
            m = ROUTINE.search(line)
            if m:
                found.append((function, m.group(1)))
    return found


def base_name(function):
    """The function's name without its parameters (and its section offset)."""
    name = function or "?"
    name = re.sub(r"\+0x[0-9a-f]+$", "", name)
    return name.split("(")[0].strip()


def offences(objdump, paths):
    counts = {}
    where = {}
    for path in paths:
        for function, what in divisions(objdump, path):
            name = base_name(function)
            counts[name] = counts.get(name, 0) + 1
            where.setdefault(name, []).append("%s in %s (%s)" % (what, function, path))
    out = []
    for name, count in sorted(counts.items()):
        allowed = ALLOWED.get(name, (0, ""))[0]
        if count > allowed:
            out.append("%s: %d division(s), %d allowed: %s" % (name, count, allowed, "; ".join(where[name])))
    return out


class SecretDivisionTest(unittest.TestCase):
    def test_every_division_is_listed(self):
        self.assertTrue(PATHS, "no object files given")
        self.assertEqual([], offences(OBJDUMP, PATHS))

    def test_the_check_finds_a_division(self):
        # The check itself: a division by a value it cannot know is found.
        import os
        import tempfile
        compiler = os.environ.get("KEYFERRY_CXX", "")
        if not compiler:
            self.fail("KEYFERRY_CXX (the tree's C++ compiler) not set")
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "d.cpp")
            with open(source, "w") as f:
                f.write("unsigned SecretQuotient(unsigned a, unsigned b) { return a / b; }\n"
                        "unsigned long long Wide(unsigned long long a, unsigned long long b) { return a % b; }\n")
            obj = os.path.join(work, "d.o")
            subprocess.run([compiler, "-O2", "-c", source, "-o", obj], check=True)
            self.assertEqual(sorted(base_name(f) for f, _ in divisions(OBJDUMP, obj)), ["SecretQuotient", "Wide"])


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip())
    OBJDUMP = sys.argv[1]
    PATHS = [p for p in sys.argv[2:] if p.endswith((".o", ".obj"))]
    unittest.main(argv=[sys.argv[0], "-v"])
