"""The update panel of the settings view, the update dialog, the automatic checks and the progress
line: in demo mode (WebKitGTK and Chromium), with a bridge of the test's own (Chromium) and in the
real program, whose update commands answer for real."""
import json
import os

import pytest
from selenium.webdriver.common.keys import Keys

from conftest import DEFAULT_SIZE, MIN_SIZE

OFF_LINE = "Esta build não tem atualização automática configurada (endereço ou chave pública ausente)."
CHECK_REFUSED = "esta build não tem atualização automática configurada (endereço ou chave pública ausente)"


def click(page, selector):
    page.js("document.querySelector(arguments[0]).click();", selector)


def text(page, selector):
    return page.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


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
        demo.wait("document.getAnimations().every((a) => a.effect.getTiming().iterations === Infinity"
                  " || a.playState !== 'running')", "the animations to end")
        demo.js_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        demo.screenshot("page-" + name)
        if demo.kind == "chromium":
            found = [v for v in demo.axe() if v["id"] != "color-contrast"]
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
