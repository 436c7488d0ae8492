#!/usr/bin/env python3
"""`cmake --install` of the build tree into a fresh prefix: keyferry-agent
and keyferry-bridge under bin/, their manual pages under share/man/man1;
the installed programs' --version gives the version the build made
(framework/base/version.h); the pages render without a warning (man --warnings,
groff -ww), and every option a program's --help lists is in its page, and
every option its page's OPTIONS section documents is in --help, so that the
two cannot drift apart.

Environment: KEYFERRY_BUILD_DIR (the build tree), KEYFERRY_SOURCE_DIR."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("KEYFERRY_BUILD_DIR", "")
SOURCE = os.environ.get("KEYFERRY_SOURCE_DIR", "")
PROGRAMS = ["keyferry-agent", "keyferry-bridge"]
# An option: one or two dashes, a letter, then letters, digits and dashes,
# not inside a word ("1-2", "x-y").
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")


def built_version():
    with open(os.path.join(BUILD, "framework", "base", "version.h")) as f:
        match = re.search(r'#define KEYFERRY_VERSION "([^"]+)"', f.read())
    assert match, "no KEYFERRY_VERSION in the build's framework/base/version.h"
    return match.group(1)


def page_source_text(path):
    """The page's roff with the escapes that matter for option names undone
    ("\\-" is a dash, fonts changes dropped) and comment lines left out."""
    with open(path) as f:
        lines = [line for line in f.read().splitlines() if not line.startswith('.\\"')]
    text = "\n".join(lines)
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-")


def documented_options(path):
    """The options the tags of the page's OPTIONS section name."""
    text = page_source_text(path)
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", text, re.S | re.M)
    assert section, "%s has no OPTIONS section" % path
    tags = re.findall(r"^\.TP\n(.*)$", section.group(1), re.M)
    return {option for tag in tags for option in OPTION.findall(tag)}


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="keyferry-install-")
        result = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], capture_output=True,
                                text=True, timeout=120)
        cls.install_output = result.stdout + result.stderr
        cls.install_status = result.returncode

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def program(self, name):
        return os.path.join(self.prefix, "bin", name)

    def page(self, name):
        return os.path.join(self.prefix, "share", "man", "man1", name + ".1")

    def run_program(self, name, *args):
        return subprocess.run([self.program(name)] + list(args), capture_output=True, text=True, timeout=30)

    def test_install_puts_the_programs_and_pages_under_the_prefix(self):
        self.assertEqual(self.install_status, 0, self.install_output)
        for name in PROGRAMS:
            self.assertTrue(os.path.isfile(self.program(name)) and os.access(self.program(name), os.X_OK),
                            "%s not installed as a program: %s" % (name, self.install_output))
            self.assertTrue(os.path.isfile(self.page(name)), "%s.1 not installed: %s" % (name, self.install_output))
        found = sorted(os.path.relpath(os.path.join(d, f), self.prefix)
                       for d, _, files in os.walk(self.prefix) for f in files)
        self.assertEqual(found, sorted(["bin/" + n for n in PROGRAMS] +
                                       ["share/man/man1/%s.1" % n for n in PROGRAMS]))

    def test_version_is_the_built_one(self):
        version = built_version()
        self.assertRegex(version, r"^\d+\.\d+\.\d+")
        if os.path.exists(os.path.join(SOURCE, ".git")):
            head = subprocess.run(["git", "-C", SOURCE, "rev-parse", "HEAD"], capture_output=True, text=True,
                                  check=True).stdout.strip()
            commit = re.search(r"-g([0-9a-f]{7,40})(?:-dirty)?$", version)
            if commit:  # a tag on HEAD itself gives its bare number
                self.assertTrue(head.startswith(commit.group(1)), "%s does not name HEAD %s (build the tree again after a commit)" % (version, head))
        for name in PROGRAMS:
            for option in ("--version", "-V"):
                result = self.run_program(name, option)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "%s %s\n" % (name, version), ""), "%s %s" % (name, option))

    def test_pages_render_without_warnings(self):
        for name in PROGRAMS:
            env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
            result = subprocess.run(["man", "--warnings", "-l", self.page(name)], capture_output=True, text=True,
                                    env=env, timeout=60)
            self.assertEqual((result.returncode, result.stderr), (0, ""), "man -l %s" % name)
            for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS",
                            "SEE ALSO"):
                self.assertRegex(result.stdout, r"(?m)^%s$" % heading, "%s.1 lacks %s" % (name, heading))
            self.assertIn(name + " -", result.stdout)
            result = subprocess.run(["groff", "-man", "-ww", "-z", self.page(name)], capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual((result.returncode, result.stderr), (0, ""), "groff -ww %s" % name)

    def test_every_option_of_help_is_in_the_page_and_back(self):
        for name in PROGRAMS:
            result = self.run_program(name, "--help")
            self.assertEqual(result.returncode, 0, result.stderr)
            listed = set(OPTION.findall(result.stdout))
            self.assertGreaterEqual(len(listed), 4, "%s --help lists %r" % (name, listed))
            page_text = page_source_text(self.page(name))
            missing = sorted(o for o in listed if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(o), page_text))
            self.assertEqual(missing, [], "%s.1 does not document what --help lists" % name)
            unlisted = sorted(documented_options(self.page(name)) - listed)
            self.assertEqual(unlisted, [], "%s.1 documents options --help does not list" % name)


if __name__ == "__main__":
    unittest.main()
