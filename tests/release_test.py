#!/usr/bin/env python3
"""scripts/release, run twice on HEAD in two folders of different names and
depths: the archives are byte-identical, hold what a release holds (the
win32 zip: Keyferry.dll, agent-request.exe, README.md and SHA256SUMS of
them; the Linux tarball: the two programs and their man pages), are named
by the version the build gives, carry the commit's time and owner 0, and no
file in them names a build folder; the packaged keyferry-agent prints that
version. The builds clone the commit: nothing of a developer's build tree
is used.

Environment: KEYFERRY_SOURCE_DIR (the checkout whose HEAD is built)."""
import hashlib
import io
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest
import zipfile

SOURCE = os.environ.get("KEYFERRY_SOURCE_DIR", "")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class ReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="keyferry-release-test-")
        cls.runs = []
        for work in ("one/work", "a/much/deeper/folder/two"):
            out = os.path.join(cls.top, work + "-out")
            work = os.path.join(cls.top, work)
            os.makedirs(os.path.dirname(work), exist_ok=True)
            result = subprocess.run([os.path.join(SOURCE, "scripts", "release"), out, "--work", work, "--keep"],
                                    capture_output=True, text=True, timeout=900,
                                    env=dict(os.environ, KEYFERRY_JOBS=os.environ.get("KEYFERRY_JOBS", "4")))
            cls.runs.append((work, out, result))
        cls.commit_time = int(subprocess.run(["git", "-C", SOURCE, "log", "-1", "--format=%ct", "HEAD"],
                                             capture_output=True, text=True, check=True).stdout)
        cls.head = subprocess.run(["git", "-C", SOURCE, "rev-parse", "HEAD"], capture_output=True, text=True,
                                  check=True).stdout.strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def archives(self, out):
        names = sorted(os.listdir(out))
        self.assertEqual(len(names), 3, names)
        self.assertEqual(names[0], "SHA256SUMS")
        linux = re.fullmatch(r"keyferry-(.+)-linux-x86_64\.tar\.gz", names[1])
        win32 = re.fullmatch(r"keyferry-(.+)-win32\.zip", names[2])
        self.assertTrue(linux and win32, names)
        self.assertEqual(linux.group(1), win32.group(1))
        return linux.group(1), os.path.join(out, names[1]), os.path.join(out, names[2])

    def test_both_builds_succeed(self):
        for work, _, result in self.runs:
            self.assertEqual(result.returncode, 0, "%s:\n%s\n%s" % (work, result.stdout[-3000:], result.stderr))

    def test_two_builds_give_identical_archives(self):
        (_, out1, r1), (_, out2, r2) = self.runs
        self.assertEqual((r1.returncode, r2.returncode), (0, 0), r1.stderr + r2.stderr)
        for name in sorted(os.listdir(out1)):
            with open(os.path.join(out1, name), "rb") as a, open(os.path.join(out2, name), "rb") as b:
                first, second = a.read(), b.read()
            print("%s  %s" % (sha256(first), name))
            self.assertTrue(first == second, "%s differs between the two builds" % name)
        self.assertEqual(sorted(os.listdir(out1)), sorted(os.listdir(out2)))

    def test_archives_hold_the_release(self):
        work, out, result = self.runs[0]
        self.assertEqual(result.returncode, 0, result.stderr)
        version, linux, win32 = self.archives(out)
        self.assertRegex(version, r"^\d+\.\d+\.\d+")
        self.assertNotIn("dirty", version)
        commit = re.search(r"-g([0-9a-f]{7,40})$", version)
        if commit:
            self.assertTrue(self.head.startswith(commit.group(1)), "%s does not name HEAD %s" % (version, self.head))
        with open(os.path.join(out, "SHA256SUMS")) as f:
            sums = dict(reversed(line.split("  ")) for line in f.read().splitlines())
        for path in (linux, win32):
            with open(path, "rb") as f:
                self.assertEqual(sums.pop(os.path.basename(path)), sha256(f.read()))
        self.assertEqual(sums, {})
        builds = [w for w, _, _ in self.runs]

        top = "keyferry-%s-win32/" % version
        with zipfile.ZipFile(win32) as z:
            self.assertEqual(z.namelist(), [top] + [top + n for n in
                                                    ["Keyferry.dll", "README.md", "SHA256SUMS", "agent-request.exe"]])
            files = {i.filename[len(top):]: z.read(i) for i in z.infolist() if not i.is_dir()}
            # A zip entry's time is kept in two-second steps.
            stamp = time.gmtime(self.commit_time - self.commit_time % 2)[:6]
            for info in z.infolist():
                self.assertEqual(info.date_time, tuple(stamp), info.filename)
        listed = dict(reversed(line.split("  ")) for line in files.pop("SHA256SUMS").decode().splitlines())
        self.assertEqual(listed, {name: sha256(data) for name, data in files.items()})
        with open(os.path.join(SOURCE, "README.md"), "rb") as f:
            self.assertEqual(files["README.md"], f.read())
        self.assertEqual(files["Keyferry.dll"][:2], b"MZ")
        self.assertTrue(version.encode("utf-16-le") in files["Keyferry.dll"], "no version resource text")

        top = "keyferry-%s-linux-x86_64/" % version
        with tarfile.open(linux) as t:
            members = t.getmembers()
            self.assertEqual(sorted(m.name for m in members if m.isfile()),
                             [top + n for n in ["bin/keyferry-agent", "bin/keyferry-bridge",
                                                "share/man/man1/keyferry-agent.1",
                                                "share/man/man1/keyferry-bridge.1"]])
            for m in members:
                self.assertEqual((m.uid, m.gid, m.uname, m.gname, m.mtime), (0, 0, "", "", self.commit_time), m.name)
            for m in members:
                if m.isfile():
                    files[m.name[len(top):]] = t.extractfile(m).read()
            t.extractall(os.path.join(self.top, "unpacked"))
        with open(os.path.join(SOURCE, "docs", "man", "keyferry-agent.1"), "rb") as f:
            self.assertEqual(files["share/man/man1/keyferry-agent.1"], f.read())
        for name, data in files.items():
            for build in builds:
                self.assertTrue(build.encode() not in data, "%s names the build folder %s" % (name, build))
        agent = os.path.join(self.top, "unpacked", top, "bin", "keyferry-agent")
        printed = subprocess.run([agent, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual((printed.returncode, printed.stdout), (0, "keyferry-agent %s\n" % version))


if __name__ == "__main__":
    unittest.main()
