#!/usr/bin/env python3
"""Scripted runs of kphost.exe with Keyferry.dll under Wine: the plug-in's
menu items, the agent thread with its hidden "Pageant" window, the warning
beside another agent, and the settings dialog driven through uidriver.exe.
Run by tests/windows/run_windows_tests.py (with a screenshots folder, the
settings dialog's screenshot too)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winetest import HostContext, Suite, check, check_equal, grab_screen  # noqa: E402

PAGEANT = ("Pageant", "Pageant")
WS_DISABLED = 0x08000000
WS_VISIBLE = 0x10000000
PAGEANT_STYLE = 0x08EF0000
ES_AUTOHSCROLL = 0x0080

ABOUT_TEXT = ("This plugin implements PuTTY's Pageant functionality within KeePass.\nJust attach a *.ppk file to "
              "an entry and it will be loaded into the agent. If the file is password protected, the password "
              "field is used.")
SETTINGS_CONTROLS = {  # id: (class, text) of the controls with ids
    1: ("Button", "OK"),
    2: ("Button", "Cancel"),
    3007: ("Button", "Use balloon to unlock the workspace."),
    3003: ("Button", "Show info balloon when Keyferry receives request"),
    3009: ("Button", "Enable cygwin/msys agent emulation"),
    3008: ("Edit", None),
    3010: ("Button", "..."),
    3011: ("Button", "Enable Windows OpenSSH agent (named pipe)"),
    3012: ("Edit", None),
    3013: ("Button", "Ask before each use of a key"),
}
SETTINGS_STATICS = [
    ABOUT_TEXT,
    "If unchecked, the password dialog will be immediately shown,\nwhen an application requests a key.",
    "Socketpath:",
    "Pipe name:",
    "For another name than openssh-ssh-agent, set SSH_AUTH_SOCK=\\\\.\\pipe\\NAME,\nor IdentityAgent //./pipe/NAME "
    "in ssh_config.",
]
DATABASE = "master=secret\n[entry]\ntitle=Server\npassword=pw\nattachment=id.ppk\n"


Context = HostContext


def agent_window(ctx, host_pid=None):
    """The hidden window's info, checked: never visible, no size, disabled."""
    hwnd = ctx.ui.find(*PAGEANT)
    check(hwnd is not None, "no Pageant window")
    info = ctx.ui.info(hwnd)
    check_equal(info["visible"], 0, "Pageant window visible")
    check_equal((info["width"], info["height"]), (0, 0), "Pageant window size")
    check_equal((info["x"], info["y"]), (100, 100), "Pageant window position")
    check_equal(info["style"] & PAGEANT_STYLE, PAGEANT_STYLE, "Pageant window style")
    check_equal(info["style"] & WS_VISIBLE, 0, "Pageant window WS_VISIBLE")
    check_equal(info["owner"], "0x0", "Pageant window owner")
    if host_pid is not None:
        check_equal(info["pid"], host_pid, "Pageant window process")
    return info


def host_pid(ctx):
    hwnd = ctx.ui.wait("KeyferryHostMain", "*", 10000)
    return ctx.ui.info(hwnd)["pid"]


def test_menu_items(ctx):
    h = ctx.host("menu_items", database_text=DATABASE)
    check(h.wait_ready(), "no ready line")
    items = h.ok("items").strip().split("\t")
    check_equal([i.strip() for i in items], ["0:4:0:0:40001:Keyferry", "1:0:0:34:40002:&Show Keys",
                                             "2:1:1:0:40003:Enable Keyferry"], "menu items")
    check_equal(h.state(), ("open", 1), "state after start")
    # The host API is held once; every other object was released right after use.
    check_equal(h.ok("refs"), "api=1 objects=0", "host references")
    h.quit()


def test_hidden_window_only_while_on(ctx):
    h = ctx.host("hidden_window")
    pid = host_pid(ctx)
    check_equal(h.state(), ("none", 1), "state")
    first = agent_window(ctx, pid)
    seen = {(first["hwnd"], first["tid"])}
    for round_ in range(2):
        h.ok("menu 2")
        check_equal(h.state()[1], 0, "item 2 after disabling")
        check(ctx.ui.find(*PAGEANT) is None, "Pageant window still there after disabling")
        h.ok("menu 2")
        check_equal(h.state()[1], 1, "item 2 after enabling")
        info = agent_window(ctx, pid)
        key = (info["hwnd"], info["tid"])
        check(info["hwnd"] not in {s[0] for s in seen}, "enabling reused the window %s" % info["hwnd"])
        check(info["tid"] not in {s[1] for s in seen}, "enabling reused the thread %d" % info["tid"])
        seen.add(key)
    h.quit()
    check(ctx.ui.find(*PAGEANT) is None, "Pageant window outlived the host")


def test_foreign_pageant(ctx):
    ctx.ui.ok("pageant on")
    try:
        h = ctx.host("foreign_pageant", database_text=DATABASE)
        box, text = ctx.ui.message_box("KeePass Keyferry plugin")
        check_equal(text, "Pageant already running. Not enabling agent functionality", "warning text")
        check(not h.wait_ready(0.3), "host read commands while the warning was open")
        ctx.ui.click(box, 1)
        ctx.ui.gone(box)
        check(h.wait_ready(), "no ready line after the warning")
        check_equal(h.state(), ("open", 0), "state beside another agent")
        # Only the foreign window exists.
        foreign = ctx.ui.info(ctx.ui.find(*PAGEANT))
        check(foreign["pid"] != host_pid(ctx), "the Pageant window is the plug-in's")

        # No agent: "&Show Keys" says so, in a box owned by the host's main window.
        h.send("menu 1")
        box, text = ctx.ui.message_box("Keyferry plugin")
        check_equal(text, "Agent functionality not enabled", "show keys without agent")
        main = ctx.ui.find("KeyferryHostMain", "*")
        check_equal(ctx.ui.info(box)["owner"], main, "owner of the box")
        ctx.ui.click(box, 1)
        check_equal(h.answer(), "ok", "menu 1 answer")

        # Enabling warns again while the other agent is there.
        h.send("menu 2")
        box, text = ctx.ui.message_box("KeePass Keyferry plugin")
        check_equal(text, "Pageant already running. Not enabling agent functionality", "warning on enable")
        ctx.ui.click(box, 1)
        check_equal(h.answer(), "ok", "menu 2 answer")
        check_equal(h.state(), ("open", 0), "state after refused enable")
    finally:
        ctx.ui.ok("pageant off")
    # With the other agent gone, enabling works.
    h.ok("menu 2")
    check_equal(h.state(), ("open", 1), "state after enabling alone")
    agent_window(ctx, host_pid(ctx))
    h.quit()


def open_modal(ctx, h, title, what):
    """The modal dialog a command opened; the command waits for it."""
    dialog = ctx.ui.wait("#32770", title)
    check(h.no_answer_yet(), what + " answered while its dialog is open")
    return dialog


def close_modal(ctx, h, dialog, what):
    """Closes a modal dialog with its default button; then the command that
    opened it is answered."""
    ctx.ui.click(dialog, 1)
    ctx.ui.gone(dialog)
    check_equal(h.answer(), "ok", what + " answer")


def test_plugin_boxes_told_and_answered(ctx):
    """Each box of the plug-in is told on the host's output, caption and
    text, and "box-answer" clicks its button: also the one shown before
    "ready", while nobody can send a command yet."""
    ctx.ui.ok("pageant on")
    try:
        h = ctx.host("plugin_boxes", database_text=DATABASE)
        check_equal(h.box(), "KeePass Keyferry plugin: Pageant already running. Not enabling agent functionality",
                    "box told at start")
        check(not h.wait_ready(0.3), "host read commands while the warning was open")
        check_equal(h.ask("box-answer yes"), "error: the box has no yes button", "a button the box lacks")
        check_equal(h.ask("box-answer maybe"), "error: box-answer takes ok, cancel, yes, no, abort, retry, "
                    "ignore, try or continue", "no button word")
        check_equal(h.ask("box-answer ok"), "ok", "box-answer at start")
        check(h.wait_ready(), "no ready line after the answer")
        check(ctx.ui.find("#32770", "KeePass Keyferry plugin") is None, "the box is still there")
        check_equal(h.ask("box-answer ok"), "error: no message box is open", "no box")

        # A box while a command waits for it: answered at once, then the command.
        h.send("menu 1")
        check_equal(h.box(), "Keyferry plugin: Agent functionality not enabled", "box of menu 1")
        check(h.no_answer_yet(), "menu 1 answered while its box was open")
        check_equal(h.ask("box-answer ok"), "ok", "box-answer during menu 1")
        check_equal(h.answer(), "ok", "menu 1 answer")
        check(ctx.ui.find("#32770", "Keyferry plugin") is None, "the box of menu 1 is still there")
        check_equal(h.state(), ("open", 0), "state")
    finally:
        ctx.ui.ok("pageant off")
    h.quit()


def test_show_keys_with_agent(ctx):
    h = ctx.host("show_keys", database_text=DATABASE)
    # With the agent on, the key list opens instead of the "not enabled" box.
    h.send("menu 1")
    close_modal(ctx, h, open_modal(ctx, h, "Active public keys", "menu 1"), "menu 1")
    check(ctx.ui.find("#32770", "Keyferry plugin") is None, "a box appeared")
    h.ok("menu 0")
    check(ctx.ui.find("#32770", "Keyferry plugin") is None, "a box appeared for item 0")
    h.send("event 3")
    close_modal(ctx, h, open_modal(ctx, h, "About Keyferry plugin...", "event 3"), "event 3")
    # The entry's .ppk attachment is empty: the reloads skip it without a box.
    for code in (26, 49, 77):
        h.ok("event %d" % code)
    check_equal(h.state(), ("open", 1), "state after events")
    h.quit()


def open_settings(ctx, h):
    h.send("event 2")
    dialog = ctx.ui.wait("#32770", "Keyferry settings")
    check(h.no_answer_yet(), "event 2 answered while the dialog is open")
    return dialog


def settings_state(ctx, dialog):
    controls = ctx.ui.controls(dialog)
    return {
        "req": controls[3007]["checked"], "info": controls[3003]["checked"], "cygwin": controls[3009]["checked"],
        "path": controls[3008]["text"], "path_enabled": controls[3008]["enabled"],
        "browse_enabled": controls[3010]["enabled"],
        "pipe": controls[3011]["checked"], "pipe_name": controls[3012]["text"],
        "pipe_name_enabled": controls[3012]["enabled"], "confirm": controls[3013]["checked"],
    }

PIPE_DEFAULTS = {"pipe": 0, "pipe_name": "openssh-ssh-agent", "pipe_name_enabled": 0, "confirm": 0}


def close_settings(ctx, h, dialog, button):
    ctx.ui.click(dialog, button)
    ctx.ui.gone(dialog)
    check_equal(h.answer(), "ok", "event 2 answer")


def test_settings_template(ctx):
    h = ctx.host("settings_template")
    dialog = open_settings(ctx, h)
    info = ctx.ui.info(dialog)
    check_equal(info["visible"], 1, "dialog visible")
    main = ctx.ui.find("KeyferryHostMain", "*")
    check_equal(info["owner"], main, "dialog owner")
    controls = ctx.ui.all_controls(dialog)
    by_id = {c["id"]: c for c in controls}
    for cid, (cls, text) in SETTINGS_CONTROLS.items():
        check(cid in by_id, "control %d missing" % cid)
        check_equal(by_id[cid]["class"], cls, "class of %d" % cid)
        if text is not None:
            check_equal(by_id[cid]["text"], text, "text of %d" % cid)
    check(by_id[3008]["style"] & ES_AUTOHSCROLL, "path field scrolls horizontally")
    statics = [c["text"] for c in controls if c["class"] == "Static" and c["text"] and (c["style"] & 0x1F) != 3]
    check_equal(statics, SETTINGS_STATICS, "static texts")
    icons = [c for c in controls if c["class"] == "Static" and (c["style"] & 0x1F) == 3]  # SS_ICON
    check_equal(len(icons), 1, "icon controls")
    close_settings(ctx, h, dialog, 2)
    h.quit()


def test_settings_defaults_browse_and_ok(ctx):
    h = ctx.host("settings_defaults")
    h.ok("choose-file C:\\chosen\\agent.sock")
    dialog = open_settings(ctx, h)
    check_equal(settings_state(ctx, dialog), dict({"req": 1, "info": 1, "cygwin": 0, "path": "", "path_enabled": 0,
                                                   "browse_enabled": 1}, **PIPE_DEFAULTS), "defaults")
    ctx.ui.click(dialog, 3011)
    check_equal(settings_state(ctx, dialog)["pipe_name_enabled"], 1, "pipe name field after checking 3011")
    ctx.ui.click(dialog, 3011)
    ctx.ui.click(dialog, 3009)
    check_equal(settings_state(ctx, dialog)["path_enabled"], 1, "path field after checking 3009")
    ctx.ui.click(dialog, 3009)
    st = settings_state(ctx, dialog)
    check_equal((st["cygwin"], st["path_enabled"], st["browse_enabled"]), (0, 0, 1), "after unchecking 3009")
    # "..." still fills the disabled field from the chooser.
    ctx.ui.click(dialog, 3010)
    check_equal(settings_state(ctx, dialog)["path"], "C:\\chosen\\agent.sock", "path from the chooser")
    ctx.ui.click(dialog, 3003)
    ctx.ui.click(dialog, 3013)
    close_settings(ctx, h, dialog, 1)
    check_equal(h.config(), {"Keyferry_BalloonReq": "1", "Keyferry_BalloonInfo": "0", "Keyferry_CygwinEnable": "0",
                             "Keyferry_SockPath": "C:\\chosen\\agent.sock", "Keyferry_PipeEnable": "0",
                             "Keyferry_PipeName": "openssh-ssh-agent", "Keyferry_ConfirmUse": "1"},
                "stored settings")
    check_equal(h.ok("refs"), "api=1 objects=0", "host references after the dialog")
    h.quit()


STORED = ("Keyferry_BalloonReq=0\nKeyferry_BalloonInfo=1\nKeyferry_CygwinEnable=1\n"
          "Keyferry_SockPath=C:\\stored\\sock\nKeyferry_PipeEnable=1\nKeyferry_PipeName=my-agent\n"
          "Keyferry_ConfirmUse=1\n")


def test_settings_read_and_cancel(ctx):
    h = ctx.host("settings_cancel", config_text=STORED)
    before = open(h.config_path, "rb").read()
    dialog = open_settings(ctx, h)
    check_equal(settings_state(ctx, dialog), {"req": 0, "info": 1, "cygwin": 1, "path": "C:\\stored\\sock",
                                              "path_enabled": 1, "browse_enabled": 1, "pipe": 1,
                                              "pipe_name": "my-agent", "pipe_name_enabled": 1, "confirm": 1},
                "stored values shown")
    ctx.ui.click(dialog, 3007)
    ctx.ui.click(dialog, 3009)
    ctx.ui.settext(dialog, 3008, "C:\\other")
    close_settings(ctx, h, dialog, 2)
    check_equal(open(h.config_path, "rb").read(), before, "store after Cancel")
    h.quit()


def test_settings_ok_keeps_path_when_emptied(ctx):
    h = ctx.host("settings_empty_path", config_text=STORED)
    dialog = open_settings(ctx, h)
    ctx.ui.settext(dialog, 3008, "")
    ctx.ui.click(dialog, 3007)
    close_settings(ctx, h, dialog, 1)
    check_equal(h.config(), {"Keyferry_BalloonReq": "1", "Keyferry_BalloonInfo": "1", "Keyferry_CygwinEnable": "1",
                             "Keyferry_SockPath": "C:\\stored\\sock", "Keyferry_PipeEnable": "1",
                             "Keyferry_PipeName": "my-agent", "Keyferry_ConfirmUse": "1"}, "stored settings")
    h.quit()


def test_settings_refuses_a_pipe_name_that_is_not_bare(ctx):
    h = ctx.host("settings_pipe_name", config_text="Keyferry_PipeName=my-agent\n")
    before = open(h.config_path, "rb").read()
    dialog = open_settings(ctx, h)
    for bad in ("\\\\.\\pipe\\openssh-ssh-agent", "n" * 248):
        ctx.ui.settext(dialog, 3012, bad)
        ctx.ui.click(dialog, 1)
        box, text = ctx.ui.message_box("KeePass Keyferry plugin", 10000)
        check_equal(text, "\"%s\" cannot be the OpenSSH agent pipe's name.\nGive a bare name without a backslash, at "
                    "most 247 characters (for example openssh-ssh-agent)." % bad, "box text")
        ctx.ui.click(box, 1)
        ctx.ui.gone(box)
        check(ctx.ui.find("#32770", "Keyferry settings") is not None, "the dialog closed on a bad name")
        check_equal(open(h.config_path, "rb").read(), before, "store after a refused name")
    ctx.ui.settext(dialog, 3012, "")  # empty: the default name
    close_settings(ctx, h, dialog, 1)
    check_equal(h.config()["Keyferry_PipeName"], "openssh-ssh-agent", "an emptied name")
    h.quit()


def test_settings_long_path_cut(ctx):
    h = ctx.host("settings_long_path")
    dialog = open_settings(ctx, h)
    long_path = "C:\\" + "".join(chr(ord("a") + i % 26) for i in range(3000))
    ctx.ui.settext(dialog, 3008, long_path)
    close_settings(ctx, h, dialog, 1)
    check_equal(h.config()["Keyferry_SockPath"], long_path[:2046], "stored path")
    h.quit()


def test_configure_restarts_enabled_agent(ctx):
    h = ctx.host("configure_restart", database_text=DATABASE)
    check_equal(h.state(), ("open", 1), "state after start")  # answered once the plug-in is there
    pid = host_pid(ctx)
    before = agent_window(ctx, pid)
    dialog = open_settings(ctx, h)
    close_settings(ctx, h, dialog, 2)  # Cancel restarts as well
    after = agent_window(ctx, pid)
    check(after["hwnd"] != before["hwnd"] and after["tid"] != before["tid"], "agent not restarted after Cancel")
    check_equal(h.state(), ("open", 1), "state after Configure")
    dialog = open_settings(ctx, h)
    close_settings(ctx, h, dialog, 1)
    again = agent_window(ctx, pid)
    check(again["hwnd"] != after["hwnd"], "agent not restarted after OK")
    # A disabled agent stays off.
    h.ok("menu 2")
    dialog = open_settings(ctx, h)
    close_settings(ctx, h, dialog, 1)
    check(ctx.ui.find(*PAGEANT) is None, "Configure started a disabled agent")
    check_equal(h.state(), ("open", 0), "state after Configure while off")
    h.quit()


def test_host_unlock_and_channel(ctx):
    h = ctx.host("host_unlock", database_text=DATABASE, locked=True)
    check_equal(h.state(), ("locked", 1), "started locked")
    h.ok("unlock-answer no")
    check_equal(h.ok("unlock"), "locked", "declined unlock")
    h.send("unlock")
    dialog = ctx.ui.wait("#32770", "Unlock Workspace")
    # While the host's own dialog holds "unlock", other commands are told so
    # at once and not run; "unlock" itself is answered when the dialog closes.
    for command in ("state", "lock", "quit"):
        check_equal(h.ask(command), h.BUSY, command + " while the unlock dialog is open")
    ctx.ui.settext(dialog, 101, "wrong")
    ctx.ui.click(dialog, 1)
    check(h.no_answer_yet(0.5), "a wrong password closed the dialog")
    ctx.ui.settext(dialog, 101, "secret")
    ctx.ui.click(dialog, 1)
    check_equal(h.answer(), "ok open", "unlock through the dialog")
    check_equal(h.state(), ("open", 1), "state after the dialog (the busy lines ran nothing)")
    h.ok("lock")
    h.ok("unlock-answer yes")
    check_equal(h.ok("unlock"), "open", "unlock answered yes")
    h.ok("balloon-click")
    h.ok("balloon-timeout")
    check(h.ask("bogus").startswith("error:"), "unknown command accepted")
    check(h.ask("menu 7").startswith("error:"), "menu item 7 accepted")
    h.quit()


def take_settings_screenshot(ctx, path):
    h = ctx.host("screenshot", config_text=STORED)
    dialog = open_settings(ctx, h)
    info = ctx.ui.info(dialog)
    grab_screen(path, info["x"], info["y"], info["width"], info["height"])
    close_settings(ctx, h, dialog, 2)
    h.quit()


TESTS = [
    test_menu_items,
    test_hidden_window_only_while_on,
    test_foreign_pageant,
    test_plugin_boxes_told_and_answered,
    test_show_keys_with_agent,
    test_settings_template,
    test_settings_defaults_browse_and_ok,
    test_settings_read_and_cancel,
    test_settings_ok_keeps_path_when_emptied,
    test_settings_long_path_cut,
    test_settings_refuses_a_pipe_name_that_is_not_bare,
    test_configure_restarts_enabled_agent,
    test_host_unlock_and_channel,
]

SUITE = Suite(TESTS, ui=True, screenshots=[("take_settings_screenshot", take_settings_screenshot, "settings.png")])
