#!/usr/bin/env python3
"""Checks the built Keyferry.dll from outside: with objdump -p, a 32-bit DLL
exporting exactly KpInitializeLibrary, KpCreateInstance and
KpReleaseLibrary by these undecorated names and importing only Windows
system DLLs (the C and C++ run-times are linked in); with windres, the
dialog templates 203, 211 and 3005 control by control, icon 201 and the
version block.

    dll_image_test.py Keyferry.dll"""
import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ws2_32.dll",
               "msvcrt.dll", "comdlg32.dll", "comctl32.dll", "ole32.dll", "psapi.dll", "ntdll.dll"}
EXPORTS = ["KpCreateInstance", "KpInitializeLibrary", "KpReleaseLibrary"]

INTRO = ("This plugin implements PuTTY's Pageant functionality within KeePass.\\nJust attach a *.ppk file to an "
         "entry and it will be loaded into the agent. If the file is password protected, the password field is used.")
# As windres writes them back. Styles: WS_POPUP|WS_CAPTION|DS_MODALFRAME|DS_SETFONT (+DS_FIXEDSYS for
# "MS Shell Dlg", +WS_SYSMENU); controls WS_CHILD|WS_VISIBLE unless hidden.
DIALOGS = {
    203: """203 DIALOGEX 0, 0, 241, 205
STYLE 0x80c000c8
CAPTION "Keyferry settings"
FONT 8, "MS Shell Dlg"
BEGIN
  DEFPUSHBUTTON "OK", 1, 184, 6, 50, 14, 0x50010001
  PUSHBUTTON "Cancel", 2, 184, 24, 50, 14, 0x50010000
  CONTROL 201, -1, "STATIC", 0x50000003, 7, 7, 21, 20
  LTEXT "%s", -1, 41, 7, 122, 57, 0x50020000
  AUTOCHECKBOX "Use balloon to unlock the workspace.", 3007, 9, 63, 135, 10, 0x50010003
  LTEXT "If unchecked, the password dialog will be immediately shown,\\nwhen an application requests a key.", -1, 20, 74, 204, 19, 0x50020000
  AUTOCHECKBOX "Show info balloon when Keyferry receives request", 3003, 9, 92, 185, 10, 0x50010003
  AUTOCHECKBOX "Enable cygwin/msys agent emulation", 3009, 9, 107, 133, 10, 0x50010003
  LTEXT "Socketpath:", -1, 20, 123, 40, 8, 0x50020000
  EDITTEXT 3008, 64, 120, 149, 14, 0x50810080
  PUSHBUTTON "...", 3010, 218, 120, 16, 14, 0x50010000
  AUTOCHECKBOX "Enable Windows OpenSSH agent (named pipe)", 3011, 9, 142, 185, 10, 0x50010003
  LTEXT "Pipe name:", -1, 20, 158, 40, 8, 0x50020000
  EDITTEXT 3012, 64, 155, 149, 14, 0x50810080
  LTEXT "For another name than openssh-ssh-agent, set SSH_AUTH_SOCK=\\\\\\\\.\\\\pipe\\\\NAME,\\nor IdentityAgent //./pipe/NAME in ssh_config.", -1, 20, 173, 214, 27, 0x50020000
END""" % INTRO,
    211: """211 DIALOGEX 0, 0, 374, 194
STYLE 0x80c800c8
CAPTION "Active public keys"
FONT 8, "MS Shell Dlg"
BEGIN
  CONTROL "", 100, "LISTBOX", 0x50a108c1, 10, 10, 354, 142
  PUSHBUTTON "&Add Key", 101, 99, 152, 60, 14, 0x40010000
  PUSHBUTTON "&Remove Key", 102, 205, 152, 60, 14, 0x40010000
  DEFPUSHBUTTON "&Close", 1, 314, 170, 50, 14, 0x50010001
END""",
    3005: """3005 DIALOGEX 0, 0, 216, 146
STYLE 0x80c800c0
CAPTION "About Keyferry plugin..."
FONT 8, "MS Sans Serif"
BEGIN
  DEFPUSHBUTTON "OK", 1, 159, 123, 50, 16, 0x50010001
  CONTROL 201, -1, "STATIC", 0x50000003, 7, 7, 20, 20
  LTEXT "Keyferry Plugin for KeePass", -1, 37, 7, 97, 8, 0x50020000
  LTEXT "%s", -1, 7, 52, 202, 46, 0x50020000
  LTEXT "When adding/removing entries, please save the database in order to validate the keys.", -1, 7, 98, 202, 21, 0x50020000
END""" % INTRO,
}


def check_resources(path, failures):
    text = subprocess.run(["i686-w64-mingw32-windres", "-i", path, "-O", "rc"], check=True, capture_output=True,
                          text=True, encoding="latin-1", timeout=60).stdout
    for number, expected in DIALOGS.items():
        m = re.search(r"^%d DIALOGEX .*?^END$" % number, text, re.M | re.S)
        if not m:
            failures.append("dialog %d missing" % number)
        elif m.group(0) != expected:
            failures.append("dialog %d differs:\n%s\nexpected:\n%s" % (number, m.group(0), expected))
    if not re.search(r"^201 14 /\* RT_GROUP_ICON \*/", text, re.M):
        failures.append("icon 201 missing")
    if not re.search(r'VERSIONINFO.*VALUE "OriginalFilename", "Keyferry.dll"', text, re.S):
        failures.append("version block missing or without the file name")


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
    check_resources(sys.argv[1], failures)
    for f in failures:
        print("dll_image_test: %s" % f)
    print("dll_image_test: imports %s; exports %s: %s" % (", ".join(imports), ", ".join(names),
                                                            "FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
