"""The update panel of the settings view, the update dialog, the automatic checks and the progress
line: in demo mode (WebKitGTK and Chromium), with a bridge of the test's own (Chromium) and in the
real program, whose update commands answer for real."""
import base64
import http.server
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import types

import pytest
from selenium.webdriver.common.keys import Keys

from conftest import (DEFAULT_SIZE, MIN_SIZE, PROGRAM_URL, WAIT, Browser, Page, click, kill_group, scratch_env, text,
                      webkit_options)

OFF_LINE = "Esta build não tem atualização automática configurada (endereço ou chave pública ausente)."
CHECK_REFUSED = "esta build não tem atualização automática configurada (endereço ou chave pública ausente)"


def shown(page, element_id):
    return page.js("const e = document.getElementById(arguments[0]); return !!e && !e.hidden;", element_id)


def toasts(page):
    return page.js("return Array.from(document.querySelectorAll('#toasts .toast'))"
                   ".map((t) => [t.className, t.textContent]);")


def log_toasts(page):
    """From now on every toast is also noted as [markup, kind, ms], so none is missed once it fades."""
    page.js("window.__toasts = []; const shown = toast;"
            " toast = (m, kind = 'ok', ttl = 5200) => { __toasts.push([String(m), kind, ttl]); shown(m, kind, ttl); };")


def logged(page, count, what="the toasts"):
    return page.wait("window.__toasts.length >= arguments[0] && window.__toasts", what, count)


def to_settings(page):
    click(page, "#nav [data-view='settings']")


def panel(page):
    """What the updates panel shows, or None when there is none."""
    return page.js("""const p = document.getElementById('updatesPanel');
        if (!p) return null;
        const panels = Array.from(document.querySelectorAll('#settingsWrap > .panel'));
        const auto = document.getElementById('setAutoCheck'), channel = document.getElementById('setChannel');
        const check = document.getElementById('checkUpdateBtn');
        return {
          place: panels.indexOf(p), title: p.querySelector('.section-title').textContent,
          off: p.querySelector('.update-off') && p.querySelector('.update-off').textContent,
          row: Array.from(p.querySelector('.version-row').querySelectorAll('b, .sub')).map((e) => e.textContent),
          auto: [auto.checked, auto.disabled], channel: [channel.value, channel.disabled],
          options: Array.from(channel.options).map((o) => [o.value, o.textContent]),
          check: [check.textContent, check.disabled, check.className],
        };""")


def offer(page, version="0.5.0", current="0.4.6", notes=None, date=1767225600):
    page.js("showUpdateDialog(arguments[0]);", {"version": version, "current": current, "notes": notes, "date": date})


def dialog(page):
    return page.js("""const foot = Array.from(document.querySelectorAll('#updateFoot button'));
        const line = document.getElementById('updateProgress');
        const notes = document.querySelector('#updateBody .update-notes');
        return {
          shown: !document.getElementById('updateRoot').hidden,
          title: document.getElementById('updateTitle').textContent,
          lead: document.querySelector('#updateBody p').textContent,
          bold: Array.from(document.querySelectorAll('#updateBody p b')).map((b) => b.textContent),
          notes: notes && notes.innerHTML,
          line: line && [line.className, line.hidden, line.textContent],
          foot: foot.map((b) => [b.textContent, b.className, b.disabled]),
        };""")


FOOT = [["Pular esta versão", "btn btn-ghost", False], ["Depois", "btn btn-ghost", False],
        ["Atualizar e reiniciar", "btn btn-primary", False]]
OPTIONS = [["stable", "estável — latest.json"], ["beta", "beta — latest-beta.json"]]


# --- demo mode -----------------------------------------------------------------------------

def test_demo_panel_uses_the_sample_status(demo):
    to_settings(demo)
    assert panel(demo) == {
        "place": 2, "title": "Atualizações", "off": None,
        "row": ["Versão instalada", "v0.3.0 · canal estável"],
        "auto": [True, False], "channel": ["stable", False], "options": OPTIONS,
        "check": ["Buscar atualização agora", False, "btn btn-ghost btn-sm"],
    }
    # No version in the footer, no timers, and a check in demo mode does nothing.
    assert text(demo, "#appVersion") == "v0.1"
    click(demo, "#checkUpdateBtn")
    assert toasts(demo) == [] and not shown(demo, "updateRoot")
    assert demo.errors() == []


@pytest.mark.parametrize("status, off, line, auto, channel", [
    ({"configured": False, "autoCheck": True, "channel": "stable", "skipped": None}, OFF_LINE,
     "v0.4.6 · canal estável", [True, True], ["stable", True]),
    ({"configured": True, "autoCheck": False, "channel": "beta", "skipped": "0.5.0"}, None,
     "v0.4.6 · canal beta · versão 0.5.0 pulada", [False, False], ["beta", False]),
    ({"configured": True, "autoCheck": True, "channel": "Beta", "skipped": None}, None,
     "v0.4.6 · canal estável", [True, False], ["stable", False]),
    ({"configured": True, "autoCheck": True, "channel": "stable", "skipped": "<b>x</b>"}, None,
     "v0.4.6 · canal estável · versão <b>x</b> pulada", [True, False], ["stable", False]),
], ids=["not-configured", "beta-skipped-manual", "channel-as-stored", "skipped-escaped"])
def test_panel_follows_the_status(demo, status, off, line, auto, channel):
    demo.js("updateStatus = Object.assign({current: '0.4.6'}, arguments[0]); renderAll();", status)
    to_settings(demo)
    got = panel(demo)
    assert (got["off"], got["row"][1], got["auto"], got["channel"]) == (off, line, auto, channel)
    assert got["check"][1] == (not status["configured"])
    assert demo.js("return document.querySelectorAll('#updatesPanel .sub b').length") == 0


def test_preferences_are_sent_and_kept_for_the_settings_save(demo):
    to_settings(demo)
    demo.js("const c = document.getElementById('setChannel'); c.value = 'beta';"
            " c.dispatchEvent(new Event('change', {bubbles: true}));")
    demo.wait("document.querySelectorAll('#toasts .toast').length === 1", "the saved toast")
    assert toasts(demo) == [["toast ok", "Preferências de atualização salvas."]]
    click(demo, "#setAutoCheck")
    demo.wait("document.querySelectorAll('#toasts .toast').length === 2", "the second saved toast")
    assert demo.js("return [updateStatus.autoCheck, updateStatus.channel, state.config.settings.updates]") == \
        [False, "beta", {"autoCheck": False, "channel": "beta"}]
    # "Salvar preferências" sends the page's copy, the new channel with it; the panel follows.
    click(demo, "#saveSettings")
    demo.wait("document.querySelectorAll('#toasts .toast').length === 3", "the settings toast")
    assert demo.js("return state.config.settings.updates") == {"autoCheck": False, "channel": "beta"}
    assert panel(demo)["row"][1] == "v0.3.0 · canal beta"
    assert panel(demo)["auto"] == [False, False]


@pytest.mark.parametrize("payload, line", [
    ({"downloaded": 50, "total": 200}, "Baixando a atualização… 25%"),
    ({"downloaded": 1, "total": 3}, "Baixando a atualização… 33%"),
    ({"downloaded": 2, "total": 3}, "Baixando a atualização… 67%"),
    ({"downloaded": 3145728, "total": None}, "Baixando a atualização… 3 MB"),
    ({"downloaded": 3145728, "total": 0}, "Baixando a atualização… 3 MB"),
    ({"downloaded": 524288}, "Baixando a atualização… 1 MB"),
    (None, "Baixando a atualização… 0 MB"),
], ids=["percent", "rounds-down", "rounds-up", "no-total", "zero-total", "half-megabyte", "no-payload"])
def test_progress_line(demo, payload, line):
    assert demo.js("return progressText(arguments[0])", payload) == line
    # The event changes the line even while it is hidden; with no dialog it does nothing.
    demo.js("onUpdateProgress({payload: arguments[0]});", payload)
    offer(demo)
    demo.js("onUpdateProgress(arguments[0] === null ? {} : {payload: arguments[0]});", payload)
    assert dialog(demo)["line"] == ["hint", True, line]


@pytest.mark.parametrize("notes, box", [
    (None, None),
    (" \n\t ", None),
    ("\nCorreções:\n- <b>nada</b> & mais\r\nfim\n", "Correções:<br>- &lt;b&gt;nada&lt;/b&gt; &amp; mais<br>fim"),
], ids=["no-notes", "blank-notes", "notes-escaped-with-breaks"])
def test_dialog_shows_the_offer(demo, notes, box):
    offer(demo, notes=notes)
    assert dialog(demo) == {
        "shown": True, "title": "Atualização disponível — v0.5.0",
        "lead": "Você está na v0.4.6; a v0.5.0 já está publicada.", "bold": ["v0.4.6", "v0.5.0"],
        "notes": box, "line": ["hint", True, ""], "foot": FOOT,
    }
    # Neither the backdrop nor a key closes it; a new offer rebuilds it.
    click(demo, "#updateRoot .modal-backdrop")
    demo.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    assert shown(demo, "updateRoot")
    offer(demo, version="<i>0.6.0</i>")
    assert dialog(demo)["title"] == "Atualização disponível — v<i>0.6.0</i>"
    assert dialog(demo)["bold"] == ["v0.4.6", "v<i>0.6.0</i>"]
    assert demo.js("return document.querySelectorAll('#updateRoot i').length") == 0
    assert demo.errors() == []


def test_later_and_skip(demo):
    to_settings(demo)
    offer(demo, current="0.3.0")
    click(demo, "[data-update='later']")
    assert not shown(demo, "updateRoot")
    assert toasts(demo) == [["toast ok", "Atualização v0.5.0 disponível — Configurações → Atualizações para instalar."]]
    offer(demo, current="0.3.0")
    click(demo, "[data-update='skip']")
    demo.wait("document.getElementById('updateRoot').hidden", "the dialog to close")
    assert demo.js("return [updateStatus.skipped, state.config.settings.updates]") == \
        ["0.5.0", {"autoCheck": True, "channel": "stable", "skipped": "0.5.0"}]
    assert panel(demo)["row"][1] == "v0.3.0 · canal estável · versão 0.5.0 pulada"


# --- pictures ------------------------------------------------------------------------------

def show_panel(page, status=None):
    if status:
        page.js("updateStatus = arguments[0]; renderAll();", status)
    to_settings(page)
    page.js("const w = document.getElementById('settingsWrap'); w.scrollTop = w.scrollHeight;")


NOTES = "Novidades desta versão:\n- painel de atualizações\n- troca mais rápida entre clientes\n- correções"
SCREENS = [
    ("update-panel", lambda p: show_panel(p)),
    ("update-panel-off", lambda p: show_panel(p, {"current": "0.4.6", "configured": False, "autoCheck": True,
                                                  "channel": "beta", "skipped": "0.5.0"})),
    ("update-dialog", lambda p: offer(p, current="0.3.0", notes=NOTES)),
    ("update-installing", lambda p: (offer(p, current="0.3.0", notes=NOTES), click(p, "[data-update='install']"),
                                     p.js("onUpdateProgress({payload: {downloaded: 50, total: 200}});"))),
]


@pytest.mark.parametrize("size", [DEFAULT_SIZE, MIN_SIZE], ids=["default", "minimum"])
def test_screens(demo, size):
    """The panel and the dialog pictured at both sizes, with nothing refused and nothing axe-core objects to."""
    findings = {}
    for name, show in SCREENS:
        demo.load()
        demo.resize(*size)
        show(demo)
        demo.js("document.activeElement && document.activeElement.blur && document.activeElement.blur();")
        assert demo.js("return [document.documentElement.scrollWidth <= innerWidth,"
                       " document.documentElement.scrollHeight <= innerHeight]") == [True, True], name
        if name.startswith("update-d") or name.startswith("update-i"):
            # The whole dialog stands inside the window.
            box = demo.js("const r = document.querySelector('#updateRoot .modal').getBoundingClientRect();"
                          " return [r.left, r.top, innerWidth - r.right, innerHeight - r.bottom];")
            assert min(box) >= 0, (name, box)
        found = demo.settled_screenshot("page-" + name)
        if found:
            findings[name] = found
        assert demo.errors() == [], name
    assert findings == {}


# --- with a bridge of the test's own (Chromium) ----------------------------------------------

# Replies by command (`ok` or `err`, or `hold` to settle later through __fake.settle), the calls
# sent, the event handlers, and the update timers the page sets (kept, not run, until fired).
FAKE_HOST = """
(() => {
  const answers = %s;
  const fake = window.__fake = {calls: [], answers: answers, held: {}, handlers: {}, timers: []};
  fake.settle = (cmd, ok, value) => { const h = fake.held[cmd]; delete fake.held[cmd]; ok ? h.resolve(value) : h.reject(value); };
  fake.fire = (i) => fake.timers[i].fn();
  for (const [name, kind] of [['setTimeout', 'once'], ['setInterval', 'every']]) {
    const real = window[name].bind(window);
    window[name] = (fn, ms, ...rest) => {
      if (String(fn).includes('checkUpdates')) { fake.timers.push({kind: kind, ms: ms, fn: fn}); return 0; }
      return real(fn, ms, ...rest);
    };
  }
  window.__HOST__ = {
    core: {invoke: (cmd, args) => {
      fake.calls.push([cmd, args]);
      const a = fake.answers[cmd] || {ok: null};
      if (a.hold) return new Promise((resolve, reject) => { fake.held[cmd] = {resolve, reject}; });
      const value = JSON.parse(JSON.stringify('ok' in a ? a.ok : a.err));
      return 'ok' in a ? Promise.resolve(value) : Promise.reject(value);
    }},
    event: {listen: (name, handler) => { fake.handlers[name] = handler; return Promise.resolve(() => {}); }},
  };
})();
"""

STATE = {"config": {"schema": 1, "settings": {
    "keepLibrary": True, "downloadMissing": True, "browserPath": None, "openBrowser": True, "killOthers": True,
    "killTimeoutMs": 8000, "startTimeoutMs": 15000, "agentProcessNames": ["web-agent"],
    "updates": {"autoCheck": True, "channel": "stable"}}, "versions": [], "environments": []},
    "running": [], "dataPath": "/home/voce/.local/share/morvane/config.json", "warning": None, "platform": "linux"}


def status(configured=True, auto=True, channel="stable", skipped=None):
    return {"current": "0.4.6", "configured": configured, "autoCheck": auto, "channel": channel, "skipped": skipped}


def cdp(page, cmd, params):
    page.driver.command_executor._commands["executeCdpCommand"] = ("POST", "/session/$sessionId/goog/cdp/execute")
    return page.driver.execute("executeCdpCommand", {"cmd": cmd, "params": params})["value"]


@pytest.fixture
def bridge(demo):
    """Loads the page over a bridge that gives the answers it is opened with (Chromium only)."""
    if demo.kind != "chromium":
        pytest.skip("a script before the page's needs Chromium's driver")
    added = []

    def remove():
        while added:
            cdp(demo, "Page.removeScriptToEvaluateOnNewDocument", {"identifier": added.pop()})

    def open_with(**answers):
        remove()
        answers.setdefault("get_state", {"ok": STATE})
        script = FAKE_HOST % json.dumps(answers)
        added.append(cdp(demo, "Page.addScriptToEvaluateOnNewDocument", {"source": script})["identifier"])
        demo.load()
        return demo

    yield open_with
    remove()


def sent(page, prefix="update_"):
    return [c for c in page.js("return __fake.calls") if c[0].startswith(prefix)]


@pytest.mark.parametrize("answer, timers, footer, listens", [
    ({"ok": status()}, [["once", 8000], ["every", 21600000]], "v0.4.6", True),
    ({"ok": status(auto=False)}, [], "v0.4.6", True),
    ({"ok": status(configured=False)}, [], "v0.4.6", True),
    ({"err": "estado do app indisponível"}, [], "v0.1", False),
], ids=["configured-and-on", "auto-check-off", "not-configured", "status-fails"])
def test_start_up(bridge, answer, timers, footer, listens):
    p = bridge(update_status=answer)
    p.wait("__fake.calls.some((c) => c[0] === 'update_status')", "the status read")
    p.wait("document.getElementById('appVersion').textContent === arguments[0]", "the footer", footer)
    assert p.js("return __fake.timers.map((t) => [t.kind, t.ms])") == timers
    assert p.js("return 'update-progress' in __fake.handlers") == listens
    to_settings(p)
    assert (panel(p) is not None) == ("ok" in answer)
    # A failed read is silent.
    assert toasts(p) == []
    assert sent(p) == [["update_status", {}]]
    assert p.errors() == []


def test_checks_manual_and_automatic(bridge):
    info = {"version": "0.5.0", "current": "0.4.6", "notes": None, "date": None}
    p = bridge(update_status={"ok": status()}, update_check={"ok": None})
    p.wait("__fake.timers.length === 2", "the timers")
    log_toasts(p)
    to_settings(p)
    click(p, "#checkUpdateBtn")
    assert logged(p, 2) == [["Buscando atualização…", "ok", 2500],
                            ["Você já está na versão mais recente do canal.", "ok", 5200]]
    # An automatic check with nothing new, or a failing one, says nothing.
    p.js("__fake.fire(0);")
    p.js("__fake.answers.update_check = {err: 'falha ao buscar atualização: tempo esgotado'}; __fake.fire(1);")
    p.wait("__fake.calls.filter((c) => c[0] === 'update_check').length === 3", "the automatic checks")
    click(p, "#checkUpdateBtn")
    assert logged(p, 4)[2:] == [["Buscando atualização…", "ok", 2500],
                                ["falha ao buscar atualização: tempo esgotado", "err", 9000]]
    assert not shown(p, "updateRoot")
    # An automatic offer opens the dialog; "Depois" says where to find it again.
    p.js("__fake.answers.update_check = {ok: arguments[0]}; __fake.fire(1);", info)
    p.wait("!document.getElementById('updateRoot').hidden", "the dialog")
    click(p, "[data-update='later']")
    assert logged(p, 5)[4:] == [
        ["Atualização v0.5.0 disponível — Configurações → Atualizações para instalar.", "ok", 8000]]
    assert sent(p, "update_check") == [["update_check", {"manual": m}] for m in (True, False, False, True, False)]
    assert p.errors() == []


def test_install_progress_and_failure(bridge):
    p = bridge(update_status={"ok": status()}, update_install={"hold": True})
    p.wait("__fake.timers.length === 2", "the timers")
    log_toasts(p)
    offer(p)
    click(p, "[data-update='install']")
    p.wait("'update_install' in __fake.held", "the installation to be sent")
    installing = [["Pular esta versão", "btn btn-ghost", True], ["Depois", "btn btn-ghost", True],
                  ["Instalando…", "btn btn-primary", True]]
    assert dialog(p)["foot"] == installing
    assert dialog(p)["line"] == ["hint", False, "Baixando a atualização…"]
    p.js("__fake.handlers['update-progress']({payload: {downloaded: 50, total: 200}});")
    assert dialog(p)["line"] == ["hint", False, "Baixando a atualização… 25%"]
    p.js("__fake.handlers['update-progress']({payload: {downloaded: 3145728, total: null}});")
    assert dialog(p)["line"][2] == "Baixando a atualização… 3 MB"
    # A timer's offer during the download leaves the installing dialog alone.
    offer(p, version="0.6.0")
    assert dialog(p)["foot"] == installing and dialog(p)["title"] == "Atualização disponível — v0.5.0"

    p.js("__fake.settle('update_install', false, 'falha ao instalar a atualização: assinatura inválida');")
    assert logged(p, 1) == [["falha ao instalar a atualização: assinatura inválida", "err", 10000]]
    assert dialog(p)["shown"] and dialog(p)["foot"] == FOOT and dialog(p)["line"][1] is True
    assert sent(p) == [["update_status", {}], ["update_install", {}]]


@pytest.mark.parametrize("command, run", [
    ("update_set_prefs", lambda p: (to_settings(p), p.js(
        "const c = document.getElementById('setChannel'); c.value = 'beta';"
        " c.dispatchEvent(new Event('change', {bubbles: true}));"))),
    ("update_skip", lambda p: (offer(p), click(p, "[data-update='skip']"))),
], ids=["preferences", "skip"])
def test_refused_writes_keep_the_status(bridge, command, run):
    p = bridge(update_status={"ok": status()}, **{command: {"err": "estado interno travado"}})
    p.wait("__fake.timers.length === 2", "the timers")
    log_toasts(p)
    run(p)
    assert logged(p, 1) == [["estado interno travado", "err", 5200]]
    assert p.js("return [updateStatus, state.config.settings.updates]") == \
        [status(), {"autoCheck": True, "channel": "stable"}]
    assert not shown(p, "updateRoot")
    args = {"update_set_prefs": {"autoCheck": True, "channel": "beta"}, "update_skip": {"version": "0.5.0"}}
    assert sent(p)[-1] == [command, args[command]]


# --- the real program ------------------------------------------------------------------------

def stored(page):
    with open(os.path.join(page.home, "config.json"), encoding="utf-8") as f:
        return json.load(f)


def pictures(page, name, show):
    """The window at both sizes, then back at the default one."""
    for size in (DEFAULT_SIZE, MIN_SIZE):
        page.resize(*size)
        show()
        page.screenshot(name)
    page.resize(*DEFAULT_SIZE)


def test_real_program_answers_for_its_build(launch):
    """This build has no compiled update key: the panel says so, and every update command answers for real."""
    p = launch({"schema": 1, "settings": {"updates": {"autoCheck": True, "channel": "beta", "skipped": "0.4.9"}},
                "versions": [], "environments": []})
    raw = p.js_async("const done = arguments[0];"
                     " __HOST__.core.invoke('update_status', {}).then((v) => done(JSON.stringify(v)), done);")
    st = json.loads(raw)
    assert list(st) == ["current", "configured", "autoCheck", "channel", "skipped"], raw
    assert (st["current"], st["autoCheck"], st["channel"], st["skipped"]) == ("0.4.6", True, "beta", "0.4.9")
    if st["configured"]:
        pytest.skip("this build was configured with an update key and endpoint")
    p.wait("document.getElementById('appVersion').textContent === 'v0.4.6'", "the footer version")
    to_settings(p)
    p.wait("document.getElementById('updatesPanel') !== null", "the updates panel")
    got = panel(p)
    assert (got["off"], got["row"][1], got["auto"], got["channel"], got["check"][1]) == \
        (OFF_LINE, "v0.4.6 · canal beta · versão 0.4.9 pulada", [True, True], ["beta", True], True)
    pictures(p, "program-update-panel", lambda: show_panel(p))

    # A manual check gets the back end's own refusal, as a plain text.
    assert p.invoke("update_check", {"manual": True}) == {"ok": False, "error": CHECK_REFUSED}
    log_toasts(p)
    p.js("checkUpdates(true);")
    assert logged(p, 2) == [["Buscando atualização…", "ok", 2500], [CHECK_REFUSED, "err", 9000]]

    # Skipping from the dialog stores the version; the panel shows it.
    offer(p, version="0.5.0")
    click(p, "[data-update='skip']")
    p.wait("document.getElementById('updateRoot').hidden", "the dialog to close")
    assert stored(p)["settings"]["updates"] == {"autoCheck": True, "channel": "beta", "skipped": "0.5.0"}
    assert panel(p)["row"][1] == "v0.4.6 · canal beta · versão 0.5.0 pulada"

    # An installation with nothing pending fails, and the dialog gets its buttons back. The progress
    # event comes through the program's own event path.
    offer(p, version="0.5.0", notes="linha 1\nlinha 2")
    p.js("window.__HOST_DELIVER__('update-progress', {downloaded: 50, total: 200});")
    assert dialog(p)["line"] == ["hint", True, "Baixando a atualização… 25%"]
    click(p, "[data-update='install']")
    assert logged(p, 3)[2:] == [["nenhuma atualização pendente", "err", 10000]]
    assert dialog(p)["shown"] and dialog(p)["foot"] == FOOT and dialog(p)["line"][1] is True
    pictures(p, "program-update-dialog", lambda: None)
    click(p, "[data-update='later']")
    assert logged(p, 4)[3][1:] == ["ok", 8000]

    # The preferences go through update_set_prefs, and "Salvar preferências" keeps them.
    p.js("document.getElementById('setChannel').value = 'stable'; document.getElementById('setAutoCheck').checked = false;"
         " saveUpdatePrefs();")
    assert logged(p, 5)[4:] == [["Preferências de atualização salvas.", "ok", 5200]]
    assert stored(p)["settings"]["updates"] == {"autoCheck": False, "channel": "stable", "skipped": "0.5.0"}
    click(p, "#saveSettings")
    assert logged(p, 6)[5:] == [["Preferências salvas.", "ok", 5200]]
    assert stored(p)["settings"]["updates"] == {"autoCheck": False, "channel": "stable", "skipped": "0.5.0"}
    # An unknown channel is the back end's to refuse.
    assert p.invoke("update_set_prefs", {"autoCheck": True, "channel": "BETA"}) == \
        {"ok": False, "error": "canal desconhecido: BETA"}
    assert p.errors() == []


# --- the real program against a loopback HTTPS update server ---------------------------------

class UpdateServer(http.server.ThreadingHTTPServer):
    """HTTPS on 127.0.0.1 with a certificate of an authority made here, serving what `routes` holds:
    path -> (status, body). Packages go out in pieces, so a download gives several reports."""

    daemon_threads = True

    def __init__(self, folder):
        self.routes, self.requests = {}, []
        self.authority = make_authority(folder)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                status, body = outer.routes.get(self.path, (404, b"nada aqui"))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                for i in range(0, len(body), 64 * 1024):
                    self.wfile.write(body[i:i + 64 * 1024])
                    self.wfile.flush()

            def log_message(self, *a):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.authority["cert"], self.authority["key"])
        self.socket = context.wrap_socket(self.socket, server_side=True)

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.server_address[1], path)


def run(*command):
    subprocess.run(command, check=True, capture_output=True, timeout=WAIT)


def make_authority(folder):
    """A certificate authority only these tests trust, and a server certificate for 127.0.0.1."""
    f = lambda name: os.path.join(folder, name)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", f("ca.key"), "-out", f("ca.pem"), "-days", "2",
        "-subj", "/CN=Morvane window test authority", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", *ec, "-keyout", f("server.key"), "-out", f("server.csr"), "-subj", "/CN=127.0.0.1")
    with open(f("server.ext"), "w") as out:
        out.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
        "-CAcreateserial", "-out", f("server.pem"), "-days", "2", "-extfile", f("server.ext"))
    return {"ca": f("ca.pem"), "cert": f("server.pem"), "key": f("server.key")}


@pytest.fixture
def update_site(real_program, build_dir, tmp_path):
    """A loopback update server, the program built with the test key (a copy of its own to replace),
    and sign(data, comment) with the key's secret half."""
    program = os.path.join(build_dir, "bin", "morvane-update-window")
    secret = os.path.join(build_dir, "tests", "fixtures", "update-window", "key", "update.key")
    if not os.path.isfile(program) or not os.path.isfile(secret):
        pytest.skip("the program with the test update key is not built (minisign missing)")
    server = UpdateServer(str(tmp_path))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    app_dir = tmp_path / "app"
    app_dir.mkdir()
    copy = str(app_dir / "morvane")
    shutil.copy2(program, copy)

    def sign(data, comment):
        package = tmp_path / "signed"
        package.write_bytes(data)
        run("minisign", "-S", "-s", secret, "-m", str(package), "-x", str(package) + ".minisig", "-t", comment)
        with open(str(package) + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    site = types.SimpleNamespace(server=server, program=copy, app_dir=str(app_dir), sign=sign,
                                 unconfigured=real_program)
    try:
        yield site
    finally:
        server.shutdown()
        server.server_close()


def publish(site, package, signature, version="0.5.0", notes="Novidades:\n- painel de atualizações"):
    manifest = {"version": "v" + version, "notes": notes, "pub_date": "2026-12-27T10:00:00+02:00",
                "platforms": {"linux-x86_64": {"url": site.server.url("/pacote"), "signature": signature}}}
    site.server.routes["/morvane/latest.json"] = (200, json.dumps(manifest).encode())
    site.server.routes["/pacote"] = (200, package)


def start_against(site, launch_root, prefs):
    """The test key's program on the site, with these update preferences stored."""
    env = scratch_env(launch_root)
    env["MORVANE_UPDATE_URL"] = site.server.url("/morvane/latest.json")
    env["SSL_CERT_FILE"] = site.server.authority["ca"]
    env.pop("CURL_CA_BUNDLE", None)
    os.makedirs(env["MORVANE_HOME"])
    with open(os.path.join(env["MORVANE_HOME"], "config.json"), "w", encoding="utf-8") as f:
        json.dump({"schema": 1, "settings": {"updates": prefs}, "versions": [], "environments": []}, f)
    browser = Browser("program", ["WebKitWebDriver", "--host=127.0.0.1"],
                      webkit_options(site.program, ["--automation"]), launch_root, env)
    return browser


@pytest.fixture
def against(update_site, scratch_root, out_dir):
    """against(prefs) -> the page in the test key's program, on the update site; gone with the test."""
    started = []

    def start(prefs):
        b = start_against(update_site, tempfile.mkdtemp(prefix="update-", dir=scratch_root), prefs)
        started.append(b)
        p = Page("program", b.driver, PROGRAM_URL, out_dir)
        p.browser = b
        p.settle()
        # Notes every check's outcome, automatic ones included, and every text of the progress line.
        p.js("""window.__checks = []; window.__lines = []; const sent = call;
            call = async (name, args) => {
              try { const r = await sent(name, args); if (name === 'update_check') __checks.push([args, r]); return r; }
              catch (e) { if (name === 'update_check') __checks.push([args, e]); throw e; }
            };
            new MutationObserver(() => { const l = document.getElementById('updateProgress');
              if (l && __lines[__lines.length - 1] !== l.textContent) __lines.push(l.textContent); })
              .observe(document.getElementById('updateBody'), {subtree: true, childList: true, characterData: true});""")
        return p

    yield start
    for b in started:
        b.close()


def beside(site):
    return sorted(os.listdir(site.app_dir))


def test_automatic_offer_and_a_refused_install(update_site, against):
    """The check 8 s after start offers the release; a package altered after signing is downloaded
    with progress, refused, and the program's file stays as it was."""
    site = update_site
    package = os.urandom(300 * 1024)
    signature = site.sign(package, "timestamp:1\tfile:morvane\tversion:0.5.0")
    publish(site, package[:100] + bytes([package[100] ^ 1]) + package[101:], signature)
    with open(site.program, "rb") as f:
        before = f.read()
    p = against({"autoCheck": True, "channel": "stable"})
    p.wait("!document.getElementById('updateRoot').hidden", "the automatic offer")
    assert p.js("return __checks") == [[{"manual": False},
                                        {"version": "0.5.0", "current": "0.4.6",
                                         "notes": "Novidades:\n- painel de atualizações", "date": 1798358400}]]
    got = dialog(p)
    assert (got["title"], got["lead"], got["notes"], got["foot"]) == (
        "Atualização disponível — v0.5.0", "Você está na v0.4.6; a v0.5.0 já está publicada.",
        "Novidades:<br>- painel de atualizações", FOOT)
    to_settings(p)
    assert panel(p)["off"] is None and panel(p)["check"][1] is False

    log_toasts(p)
    click(p, "[data-update='install']")
    [[message, kind, ttl]] = logged(p, 1, "the refusal")
    assert message.startswith("falha ao instalar a atualização: ") and (kind, ttl) == ("err", 10000), message
    lines = p.js("return __lines")
    # The line as the dialog was built, then at the start of the download, then one text per piece.
    assert lines[:2] == ["", "Baixando a atualização…"] and lines[-1] == "Baixando a atualização… 100%", lines
    assert len(lines) > 4
    assert dialog(p)["foot"] == FOOT and dialog(p)["line"][1] is True
    with open(site.program, "rb") as f:
        assert f.read() == before
    assert beside(site) == ["morvane"]
    # The offer went with the installation: a second one has nothing to install.
    click(p, "[data-update='install']")
    assert logged(p, 2)[1] == ["nenhuma atualização pendente", "err", 10000]
    assert site.server.requests.count("/pacote") == 1
    assert p.errors() == []


def test_skipped_version_waits_for_a_manual_check(update_site, against):
    """The beta channel reads its own file; a skipped release is not offered by the automatic check,
    but a manual one offers it, also again after "Depois"."""
    site = update_site
    package = b"novo programa"
    publish(site, package, site.sign(package, "timestamp:1\tversion:0.5.0"), notes=None)
    site.server.routes["/morvane/latest-beta.json"] = site.server.routes.pop("/morvane/latest.json")
    p = against({"autoCheck": True, "channel": "beta", "skipped": "0.5.0"})
    p.wait("__checks.length === 1", "the automatic check")
    assert p.js("return __checks") == [[{"manual": False}, None]]
    assert site.server.requests == ["/morvane/latest-beta.json"]
    assert not shown(p, "updateRoot")
    to_settings(p)
    assert panel(p)["row"][1] == "v0.4.6 · canal beta · versão 0.5.0 pulada"
    log_toasts(p)
    for _ in range(2):
        click(p, "#checkUpdateBtn")
        p.wait("!document.getElementById('updateRoot').hidden", "the manual offer")
        assert dialog(p)["notes"] is None and dialog(p)["title"] == "Atualização disponível — v0.5.0"
        click(p, "[data-update='later']")
    assert [t[0] for t in logged(p, 4)] == ["Buscando atualização…", "Atualização v0.5.0 disponível — Configurações → "
                                            "Atualizações para instalar."] * 2
    assert p.errors() == []


def program_process(driver_pid, path):
    """The pid of the program its driver started, or None."""
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            if parent == driver_pid and os.readlink("/proc/%s/exe" % entry).startswith(path):
                return int(entry)
        except (OSError, ValueError, IndexError):
            continue
    return None


def running_inode(pid):
    try:
        return os.stat("/proc/%d/exe" % pid).st_ino
    except OSError:
        return None


def test_install_replaces_the_program_and_restarts(update_site, against):
    """A signed release is downloaded, put in the program's place in one step, and the same process
    goes on as the new program."""
    site = update_site
    with open(site.unconfigured, "rb") as f:
        package = f.read()
    publish(site, package, site.sign(package, "timestamp:1\tversion:0.5.0"))
    p = against({"autoCheck": False, "channel": "stable"})
    pid = p.wait(lambda: program_process(p.browser.proc.pid, site.program), "the program's process")
    old_inode = os.stat(site.program).st_ino
    assert running_inode(pid) == old_inode
    to_settings(p)
    click(p, "#checkUpdateBtn")
    p.wait("!document.getElementById('updateRoot').hidden", "the offer")
    click(p, "[data-update='install']")
    # The process now runs the file that took the program's name; nothing else is left beside it.
    p.wait(lambda: running_inode(pid) not in (None, old_inode), "the restart as the new program", timeout=60)
    assert running_inode(pid) == os.stat(site.program).st_ino
    with open(site.program, "rb") as f:
        assert f.read() == package
    assert beside(site) == ["morvane"]
    assert os.access(site.program, os.X_OK)
    # The driver lost its browser with the restart: end both at once.
    kill_group(p.browser.proc)
