"""The file dialog of pick_executable, answered with the keyboard as a user would.

xdotool types into the dialog; the accessibility tree tells when the dialog has taken each step,
so no key is sent before the dialog can read it (its location field completes names on its own)."""
import shutil
import subprocess

import pytest

from conftest import wait_for

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
except (ImportError, ValueError):
    Atspi = None

TITLE = "Escolha o WebAgent de teste"

START = """
window.__picked = undefined;
__HOST__.core.invoke('pick_executable', {title: arguments[0]}).then(
  (value) => { window.__picked = {ok: true, value: value}; },
  (error) => { window.__picked = {ok: false, error: error}; });
"""


def xdotool(*args):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)
    return r


def dialog_window():
    """The X id of the visible window with the dialog's title, or None."""
    r = xdotool("search", "--onlyvisible", "--name", "^%s$" % TITLE)
    ids = r.stdout.split()
    return ids[0] if r.returncode == 0 and ids else None


def _find(acc, match, depth=0):
    if acc is None or depth > 40:
        return None
    if match(acc):
        return acc
    for i in range(acc.get_child_count()):
        found = _find(acc.get_child_at_index(i), match, depth + 1)
        if found is not None:
            return found
    return None


def focused_field_text():
    """The text of the dialog's focused text field, or None while it has none."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        chooser = _find(desktop.get_child_at_index(i),
                        lambda a: a.get_role_name() == "file chooser" and a.get_name() == TITLE)
        if chooser is None:
            continue
        field = _find(chooser, lambda a: a.get_role_name() == "text"
                      and a.get_state_set().contains(Atspi.StateType.FOCUSED))
        if field is not None:
            return Atspi.Text.get_text(field, 0, -1)
    return None


@pytest.fixture
def picker(launch):
    if not shutil.which("xdotool") or Atspi is None:
        pytest.skip("xdotool or the accessibility bindings (gir1.2-atspi-2.0) are missing")
    page = launch()
    page.js(START, TITLE)
    # Either the dialog opens, or the command answers at once (a build without it).
    first = wait_for(lambda: dialog_window() or page.js("return window.__picked"), "the file dialog to open")
    if isinstance(first, dict):
        if not first["ok"] and "ainda não disponível" in str(first["error"]):
            pytest.skip("pick_executable is not available in this build yet")
        pytest.fail("pick_executable answered without a dialog: %r" % first)
    window = first
    # Without a window manager the dialog gets the keyboard only when given it.
    assert xdotool("windowfocus", "--sync", window).returncode == 0
    return page


def answer(page):
    return wait_for(lambda: page.js("return window.__picked"), "the dialog's answer")


def test_typed_path_comes_back_through_the_bridge(picker, tmp_path):
    chosen = tmp_path / "pasta com espaço" / "web-agent"
    chosen.parent.mkdir()
    chosen.write_bytes(b"#!/bin/sh\nexit 0\n")
    chosen.chmod(0o755)

    assert xdotool("key", "ctrl+l").returncode == 0
    wait_for(lambda: focused_field_text() is not None, "the location field")
    assert xdotool("type", "--delay", "15", str(chosen)).returncode == 0
    wait_for(lambda: focused_field_text() == str(chosen), "the typed path in the location field")

    # The dialog ignores Return until it has read the typed folder, which it does on its own
    # time: press again while it stays open with the path in place.
    def confirmed():
        picked = picker.js("return window.__picked")
        if picked:
            return picked
        if dialog_window() is not None and focused_field_text() == str(chosen):
            xdotool("key", "Return")
            try:
                return wait_for(lambda: picker.js("return window.__picked"), "the answer", timeout=0.5)
            except AssertionError:
                return None
        return None

    assert wait_for(confirmed, "the dialog's answer") == {"ok": True, "value": str(chosen)}
    wait_for(lambda: dialog_window() is None, "the dialog to close")


def test_cancelled_dialog_answers_null(picker):
    assert xdotool("key", "Escape").returncode == 0
    assert answer(picker) == {"ok": True, "value": None}
    wait_for(lambda: dialog_window() is None, "the dialog to close")
    # The bridge goes on answering after the dialog.
    assert picker.invoke("get_state")["ok"]
