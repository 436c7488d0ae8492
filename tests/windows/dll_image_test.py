#!/usr/bin/env python3
"""Checks the built Keyferry.dll from outside: with objdump -p, a 32-bit DLL
exporting exactly KpInitializeLibrary, KpCreateInstance and
KpReleaseLibrary by these undecorated names and importing only Windows
system DLLs (the C and C++ run-times are linked in); with windres, what the
code relies on in the dialog templates 203, 211 and 3005 (their captions
and frames, the controls it opens, reads and writes: their ids, kinds and
the styles that change what they hold or show; resources/resource_ids.h
names the same numbers), icon 201 and the version block, which carries the
version the build made (framework/base/version.h of the build tree, BIN_DIR/..),
as agent-request.exe --version prints it (under Wine). Texts and layout are
left to the screenshots. Run by tests/windows/run_windows_tests.py
(Keyferry.dll of its BIN_DIR)."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winetest import Suite, check  # noqa: E402

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ws2_32.dll",
               "msvcrt.dll", "comdlg32.dll", "comctl32.dll", "ole32.dll", "psapi.dll", "ntdll.dll"}
EXPORTS = ["KpCreateInstance", "KpInitializeLibrary", "KpReleaseLibrary"]
RESOURCE_IDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "resource_ids.h")

WS_POPUP, WS_CAPTION, WS_SYSMENU, WS_VISIBLE, WS_CHILD = 0x80000000, 0x00C00000, 0x00080000, 0x10000000, 0x40000000
WS_DISABLED, WS_VSCROLL, WS_HSCROLL = 0x08000000, 0x00200000, 0x00100000
DS_MODALFRAME = 0x80
ES_AUTOHSCROLL, ES_READONLY, ES_PASSWORD = 0x80, 0x800, 0x20
LBS_SORT, LBS_HASSTRINGS, LBS_USETABSTOPS, LBS_EXTENDEDSEL = 0x2, 0x40, 0x80, 0x800
LBS_OWNERDRAW = 0x30  # fixed | variable
SS_ICON = 0x3
# Button kinds: the low four style bits.
PUSH, DEFPUSH, AUTOCHECK = 0x0, 0x1, 0x3

# id -> (id name in resource_ids.h or None, class, button kind or None, style bits that must be set, must be clear).
# Every control listed is a visible, enabled child; the two buttons of 211 the code never uses stay hidden.
EDIT_FIELD = ("EDIT", None, ES_AUTOHSCROLL, ES_READONLY | ES_PASSWORD)  # a 2046-character path fits
DIALOGS = {
    # id: (name, caption, frame bits, {control id: (name, class, kind, set, clear)}, hidden ids)
    203: ("IDD_SETTINGS", "Keyferry settings", WS_POPUP | WS_CAPTION | DS_MODALFRAME, {
        1: (None, "BUTTON", DEFPUSH, 0, 0),
        2: (None, "BUTTON", PUSH, 0, 0),
        3007: ("IDC_BALLOON_REQ", "BUTTON", AUTOCHECK, 0, 0),
        3003: ("IDC_BALLOON_INFO", "BUTTON", AUTOCHECK, 0, 0),
        3009: ("IDC_CYGWIN_ENABLE", "BUTTON", AUTOCHECK, 0, 0),
        3008: ("IDC_SOCK_PATH",) + EDIT_FIELD,
        3010: ("IDC_BROWSE", "BUTTON", PUSH, 0, 0),
        3011: ("IDC_PIPE_ENABLE", "BUTTON", AUTOCHECK, 0, 0),
        3012: ("IDC_PIPE_NAME",) + EDIT_FIELD,
    }, ()),
    # The key lines are shown in array order, their fields split by tabs;
    # long comments scroll sideways.
    211: ("IDD_VIEW_KEYS", "Active public keys", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, {
        100: ("IDC_KEY_LIST", "LISTBOX", None,
              LBS_HASSTRINGS | LBS_USETABSTOPS | LBS_EXTENDEDSEL | WS_VSCROLL | WS_HSCROLL,
              LBS_SORT | LBS_OWNERDRAW),
        1: (None, "BUTTON", DEFPUSH, 0, 0),
    }, (101, 102)),
    3005: ("IDD_ABOUT", "About Keyferry plugin...", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, {
        1: (None, "BUTTON", DEFPUSH, 0, 0),
    }, ()),
}
ICON = ("IDI_KEYFERRY", 201)
# Both the settings dialog and the about box show the module's icon.
ICON_DIALOGS = (203, 3005)

# What windres writes for each statement kind; CONTROL names its class.
STATEMENT_CLASSES = {"PUSHBUTTON": "BUTTON", "DEFPUSHBUTTON": "BUTTON", "AUTOCHECKBOX": "BUTTON",
                     "CHECKBOX": "BUTTON", "AUTORADIOBUTTON": "BUTTON", "RADIOBUTTON": "BUTTON",
                     "GROUPBOX": "BUTTON", "EDITTEXT": "EDIT", "LTEXT": "STATIC", "RTEXT": "STATIC",
                     "CTEXT": "STATIC", "ICON": "STATIC", "LISTBOX": "LISTBOX", "COMBOBOX": "COMBOBOX"}
TOKEN = re.compile(r'\s*("(?:[^"\\]|\\.|"")*"|[^,]+)\s*(?:,|$)')


def parse_control(line):
    """(class, id, style, text) of one control statement as windres writes it."""
    statement, rest = line.split(None, 1)
    fields = [t.strip() for t in TOKEN.findall(rest)]
    if statement == "CONTROL":  # text, id, "class", style, x, y, w, h
        return fields[2].strip('"').upper(), int(fields[1], 0), int(fields[3], 0), fields[0]
    if statement in ("EDITTEXT", "LISTBOX", "COMBOBOX"):  # id, x, y, w, h, style
        return STATEMENT_CLASSES[statement], int(fields[0], 0), int(fields[5], 0), ""
    # "text", id, x, y, w, h, style
    return STATEMENT_CLASSES.get(statement, statement), int(fields[1], 0), int(fields[6], 0), fields[0]


def parse_dialogs(text):
    dialogs = {}
    for m in re.finditer(r"^(\d+) DIALOGEX [^\n]*\n(.*?)^BEGIN\n(.*?)^END$", text, re.M | re.S):
        head = m.group(2)
        style = re.search(r"^STYLE (\S+)", head, re.M)
        caption = re.search(r'^CAPTION "(.*)"$', head, re.M)
        controls = [parse_control(line.strip()) for line in m.group(3).splitlines() if line.strip()]
        dialogs[int(m.group(1))] = (int(style.group(1), 0) if style else 0, caption.group(1) if caption else None,
                                    controls)
    return dialogs


def check_header(failures):
    defined = dict((n, int(v, 0)) for n, v in re.findall(r"^#define (\w+) (\S+)", open(RESOURCE_IDS).read(), re.M))
    names = [ICON] + [(name, number) for number, (name, _, _, controls, _) in DIALOGS.items()]
    names += [(c[0], cid) for d in DIALOGS.values() for cid, c in d[3].items() if c[0]]
    for name, number in names:
        if defined.get(name) != number:
            failures.append("resource_ids.h: %s is %s, expected %d" % (name, defined.get(name), number))


def check_dialog(number, found, failures):
    name, caption, frame, expected, hidden = DIALOGS[number]
    style, found_caption, controls = found
    where = "dialog %d (%s)" % (number, name)
    if style & frame != frame:
        failures.append("%s: style 0x%08x lacks 0x%08x" % (where, style, frame))
    if found_caption != caption:
        failures.append("%s: caption %r, expected %r" % (where, found_caption, caption))
    by_id = {}
    for cls, cid, cstyle, text in controls:
        if cid != -1 and cid in by_id:
            failures.append("%s: control id %d used twice" % (where, cid))
        by_id.setdefault(cid, (cls, cstyle, text))
    for cid, (_, cls, kind, must_set, must_clear) in expected.items():
        if cid not in by_id:
            failures.append("%s: control %d missing" % (where, cid))
            continue
        found_cls, cstyle, _ = by_id[cid]
        problems = []
        if found_cls != cls:
            problems.append("class %s, expected %s" % (found_cls, cls))
        if kind is not None and cstyle & 0xF != kind:
            problems.append("button kind %d, expected %d" % (cstyle & 0xF, kind))
        if cstyle & (WS_CHILD | WS_VISIBLE | WS_DISABLED) != WS_CHILD | WS_VISIBLE:
            problems.append("not a visible, enabled child")
        if cstyle & must_set != must_set:
            problems.append("lacks style bits 0x%x" % (must_set & ~cstyle))
        if cstyle & must_clear:
            problems.append("has style bits 0x%x" % (cstyle & must_clear))
        if problems:
            failures.append("%s: control %d (style 0x%08x): %s" % (where, cid, cstyle, "; ".join(problems)))
    for cid in hidden:
        if cid in by_id and by_id[cid][1] & WS_VISIBLE:
            failures.append("%s: control %d, which nothing uses, is visible" % (where, cid))
    if number in ICON_DIALOGS and not any(cls == "STATIC" and cstyle & 0x1F == SS_ICON and text == str(ICON[1])
                                          for cls, _, cstyle, text in controls):
        failures.append("%s: no icon control showing icon %d" % (where, ICON[1]))


def check_resources(path, failures):
    text = subprocess.run(["i686-w64-mingw32-windres", "-i", path, "-O", "rc"], check=True, capture_output=True,
                          text=True, encoding="latin-1", timeout=60).stdout
    dialogs = parse_dialogs(text)
    for number in DIALOGS:
        if number not in dialogs:
            failures.append("dialog %d missing" % number)
        else:
            check_dialog(number, dialogs[number], failures)
    if not re.search(r"^%d 14 /\* RT_GROUP_ICON \*/" % ICON[1], text, re.M):
        failures.append("icon %d missing" % ICON[1])
    if not re.search(r'VERSIONINFO.*VALUE "OriginalFilename", "Keyferry.dll"', text, re.S):
        failures.append("version block missing or without the file name")
    check_header(failures)


def dll_path(ctx):
    return os.path.join(ctx.bin_dir, "Keyferry.dll")


def test_pe_file_imports_and_exports(ctx):
    text = subprocess.run(["i686-w64-mingw32-objdump", "-p", dll_path(ctx)], check=True, capture_output=True,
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
    print("  imports %s; exports %s" % (", ".join(imports), ", ".join(names)))
    check(not failures, "\n".join(failures))


def built_version(ctx):
    """(version text, its four numbers) from the build's framework/base/version.h."""
    with open(os.path.join(ctx.bin_dir, "..", "framework", "base", "version.h")) as f:
        text = f.read()
    version = re.search(r'#define KEYFERRY_VERSION "([^"]+)"', text)
    numbers = re.search(r"#define KEYFERRY_VERSION_NUMBERS (\d+),(\d+),(\d+),(\d+)", text)
    check(version and numbers, "no version in the build's framework/base/version.h")
    return version.group(1), tuple(int(n) for n in numbers.groups())


def test_version_resource_carries_the_version(ctx):
    version, numbers = built_version(ctx)
    check(re.match(r"\d+\.\d+\.\d+", version) and numbers[:3] == tuple(int(n) for n in version.split("-")[0].split(".")),
          "version %s and its numbers %r disagree" % (version, numbers))
    text = subprocess.run(["i686-w64-mingw32-windres", "-i", dll_path(ctx), "-O", "rc"], check=True,
                          capture_output=True, text=True, encoding="latin-1", timeout=60).stdout
    block = text.split("VERSIONINFO", 1)[-1]
    failures = []
    for field in ("FILEVERSION", "PRODUCTVERSION"):
        found = re.search(r"^\s*%s (\d+),\s*(\d+),\s*(\d+),\s*(\d+)" % field, block, re.M)
        if not found or tuple(int(n) for n in found.groups()) != numbers:
            failures.append("%s is %s, expected %r" % (field, found and found.group(0).strip(), numbers))
    for value in ("FileVersion", "ProductVersion"):
        found = re.search(r'VALUE "%s", "([^"]*)' % value, block)
        if not found or found.group(1) != version:
            failures.append("%s is %r, expected %r" % (value, found and found.group(1), version))
    print("  version %s (%s)" % (version, ",".join(map(str, numbers))))
    check(not failures, "\n".join(failures))


def test_agent_request_prints_the_version(ctx):
    version, _ = built_version(ctx)
    result = subprocess.run(["wine", os.path.join(ctx.bin_dir, "agent-request.exe"), "--version"],
                            capture_output=True, timeout=60)
    out = result.stdout.decode("latin-1").replace("\r\n", "\n")
    check(result.returncode == 0 and out == "agent-request %s\n" % version,
          "agent-request.exe --version: exit %d, %r" % (result.returncode, out))


def test_resources(ctx):
    failures = []
    check_resources(dll_path(ctx), failures)
    check(not failures, "\n".join(failures))


SUITE = Suite([test_pe_file_imports_and_exports, test_resources, test_version_resource_carries_the_version,
               test_agent_request_prints_the_version])
