#!/usr/bin/env python3
"""Checks Keyferry.dll's tables with objdump -p: a 32-bit DLL exporting
exactly KpInitializeLibrary, KpCreateInstance and KpReleaseLibrary by these
undecorated names, and importing only Windows system DLLs (the C and C++
run-times are linked in).

    dll_tables_test.py Keyferry.dll"""
import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ws2_32.dll",
               "msvcrt.dll", "comdlg32.dll", "comctl32.dll", "ole32.dll", "psapi.dll", "ntdll.dll"}
EXPORTS = ["KpCreateInstance", "KpInitializeLibrary", "KpReleaseLibrary"]


def main():
    text = subprocess.run(["i686-w64-mingw32-objdump", "-p", sys.argv[1]], check=True, capture_output=True,
                          text=True, timeout=60).stdout
    failures = []
    if not re.search(r"file format pei-i386", text):
        failures.append("not a 32-bit PE file")
    if not re.search(r"Characteristics 0x[0-9a-f]+\n(?:\s+.*\n)*?\s+DLL\b", text):
        failures.append("not marked as a DLL")
    imports = sorted({m.lower() for m in re.findall(r"DLL Name: (\S+)", text)})
    foreign = [d for d in imports if d not in SYSTEM_DLLS]
    if foreign:
        failures.append("imports non-system DLLs: %s" % ", ".join(foreign))
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    names = re.findall(r"^\s+\[\s*\d+\]\s+(\S+)\s*$", table[1].split("\n\n", 1)[0], re.M) if len(table) > 1 else []
    if names != EXPORTS:
        failures.append("exports %r, expected %r" % (names, EXPORTS))
    for f in failures:
        print("dll_tables_test: %s" % f)
    print("dll_tables_test: imports %s; exports %s: %s" % (", ".join(imports), ", ".join(names),
                                                            "FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
