"""The page against the real program: editors, the library import and the settings, stored for real."""
import http.server
import json
import os
import re
import shutil
import signal
import threading

import pytest

from conftest import click, free_port


def stored(page):
    with open(os.path.join(page.home, "config.json"), encoding="utf-8") as f:
        return json.load(f)


def fill(page, values):
    """Sets form fields by id as typed, with the events a user's typing sends."""
    page.js("""for (const [id, value] of Object.entries(arguments[0])) {
        const e = document.getElementById(id);
        if (e.type === 'checkbox') e.checked = value; else e.value = value;
        e.dispatchEvent(new Event('input', {bubbles: true}));
    }""", values)


def last_toast(page, what="a toast"):
    return page.wait(lambda: page.js("""const t = document.querySelector('#toasts .toast:last-child');
        return t && [t.className, t.textContent];"""), what)


def agent_folder(root, version, build_dir):
    """A WebAgent as its package leaves it: the executable with its package.json."""
    folder = os.path.join(root, "web-agent-" + version)
    os.makedirs(folder)
    shutil.copy(os.path.join(build_dir, "bin", "web-agent"), os.path.join(folder, "web-agent"))
    with open(os.path.join(folder, "package.json"), "w") as f:
        json.dump({"name": "web-agent", "version": version}, f)
    return folder


def test_environment_editor_stores_and_reports_errors(launch):
    p = launch()
    p.wait("document.getElementById('dataPath').title !== ''", "the first state")
    # The footer names the program's own version, from the shell.
    p.wait("document.getElementById('appVersion').textContent === 'v0.4.6'", "the version in the footer")
    click(p, "#newEnvBtn")
    # The back end checks the address; its message reaches the page and the editor keeps the input.
    fill(p, {"fName": "Cliente Real", "fUrl": "ftp://nada", "fNotes": "<b>nota</b>"})
    click(p, "#modalSave")
    kind, message = last_toast(p, "the refusal")
    assert kind == "toast err" and message, message
    assert not p.js("return document.getElementById('modalRoot').hidden")
    assert p.js("return document.getElementById('fName').value") == "Cliente Real"

    fill(p, {"fUrl": "  http://127.0.0.1:9/webapp/  ", "fFav": True})
    click(p, "#modalSave")
    p.wait("document.getElementById('modalRoot').hidden", "the editor to close")
    assert last_toast(p) == ["toast ok", "Ambiente “Cliente Real” salvo."]
    [env] = stored(p)["environments"]
    assert (env["name"], env["url"], env["favorite"], env["notes"]) == \
        ("Cliente Real", "http://127.0.0.1:9/webapp/", True, "<b>nota</b>")
    assert p.js("return Array.from(document.querySelectorAll('#listWrap [data-id] .env-text b'))"
                ".map((b) => b.textContent)") == ["Cliente Real"]
    assert p.js("return document.getElementById('counter').textContent") == "1 de 1 ambiente"

    # The star goes through the back end too.
    click(p, "#listWrap [data-fav]")
    p.wait("!document.querySelector('#listWrap .star').classList.contains('on')", "the star to go off")
    assert stored(p)["environments"][0]["favorite"] is False
    assert p.errors() == []


def test_import_through_the_library_view(launch, build_dir, tmp_path):
    folder = agent_folder(str(tmp_path), "1.1.0", build_dir)
    p = launch()
    p.wait("document.getElementById('dataPath').title !== ''", "the first state")
    click(p, "#nav [data-view='versions']")
    click(p, "#newVersionBtn")
    assert p.js("return document.getElementById('vKeep').checked")
    fill(p, {"vExe": os.path.join(folder, "web-agent")})
    click(p, "#modalSave")
    assert last_toast(p, "the import") == ["toast ok", "WebAgent v1.1.0 guardado na biblioteca."]
    p.wait("document.getElementById('modalRoot').hidden && document.getElementById('loading').hidden",
           "the editor and the overlay to close")
    [version] = stored(p)["versions"]
    library = os.path.join(p.home, "webagent")
    assert version["managed"] is True and version["executable"].startswith(library + os.sep)
    assert p.js("return document.querySelector('#versionsWrap .version-row .row-title').textContent") == \
        "v1.1.0biblioteca"
    assert p.js("return document.getElementById('counter').textContent") == "1 versão(ões) cadastrada(s)"

    # The same folder again is the same library entry.
    click(p, "#newVersionBtn")
    fill(p, {"vExe": os.path.join(folder, "web-agent")})
    click(p, "#modalSave")
    p.wait("document.querySelectorAll('#toasts .toast').length === 2", "the second import")
    assert last_toast(p) == ["toast ok", "WebAgent v1.1.0 já estava na biblioteca."]
    assert len(stored(p)["versions"]) == 1
    assert p.errors() == []


def test_settings_save_and_a_state_change_rebuilds_the_form(launch):
    p = launch()
    p.wait("document.getElementById('dataPath').title !== ''", "the first state")
    click(p, "#nav [data-view='settings']")
    assert p.js("return document.getElementById('saveSettings').disabled") is False
    fill(p, {"setNames": " agente-a , ,agente-b ", "setKillTimeout": "9500", "setOpen": False, "setBrowser": " "})
    click(p, "#saveSettings")
    assert last_toast(p) == ["toast ok", "Preferências salvas."]
    settings = stored(p)["settings"]
    assert (settings["agentProcessNames"], settings["killTimeoutMs"], settings["openBrowser"],
            settings["browserPath"], settings["startTimeoutMs"]) == (["agente-a", "agente-b"], 9500, False, None, 15000)

    # Unsaved edits go when the back end says its state changed.
    fill(p, {"setNames": "nao-salvo", "setKill": False})
    p.js("window.__HOST_DELIVER__('state-changed', null);")
    p.wait("document.getElementById('setNames').value === 'agente-a, agente-b'", "the form to be rebuilt")
    assert p.js("return document.getElementById('setKill').checked") is True

    # A refused value keeps the stored settings and says why.
    fill(p, {"setKillTimeout": "-5"})
    click(p, "#saveSettings")
    p.wait("document.querySelectorAll('#toasts .toast.err').length === 1", "the error toast")
    assert stored(p)["settings"]["killTimeoutMs"] == 9500
    assert p.errors() == []


# --- activation --------------------------------------------------------------------------

class FixtureWebApp(http.server.ThreadingHTTPServer):
    """A WebApp on loopback that names the WebAgent it needs in settings.json."""

    daemon_threads = True

    def __init__(self, agent_version):
        outer = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                if self.path == "/webapp/settings.json":
                    body, kind = json.dumps({"agent": {"version": agent_version, "files": {}}}).encode(), \
                        "application/json"
                elif self.path == "/webapp/":
                    body, kind = b"<!doctype html><title>WebApp</title>", "text/html"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("x-server-version", "10.2.5")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/webapp/" % self.server_address[1]


@pytest.fixture
def webapp():
    server = FixtureWebApp("1.1.0")
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


def agent_of(pid, home):
    """Whether the process is a WebAgent of this test's own library."""
    try:
        exe = os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return False
    return exe.startswith(os.path.join(home, "webagent") + os.sep)


def started_pid(summary, home):
    """The process id in a summary, when it is a WebAgent of this test's own library."""
    found = re.search(r"\(PID (\d+)\)", summary)
    assert found, summary
    pid = int(found.group(1))
    return (pid, home) if agent_of(pid, home) else None


@pytest.fixture
def started_agents():
    """The WebAgents an activation started, as (pid, home); each is ended with the test."""
    started = []
    yield started
    for pid, home in filter(None, started):
        # An agent that ended early leaves its id free for any other program by now.
        if agent_of(pid, home):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


KILL_OFF = "encerramento automático desativado nas configurações"


def not_listening(version, port):
    # Tests of other programs on a shared machine may stop every WebAgent by name, this one's too;
    # the page then lists the launch's warning like any other.
    return ("o WebAgent %s não respondeu na porta %d dentro do tempo esperado; a página não foi aberta para não"
            " pedir instalação" % (version, port))


def ready_for_activation(p, tmp_path, build_dir, versions):
    """A program whose library holds the given WebAgent versions, each on a free port, and whose
    activations neither stop other WebAgents on this machine nor open a browser."""
    p.wait("document.getElementById('dataPath').title !== ''", "the first state")
    ports = {}
    for v in versions:
        ports[v] = free_port()
        r = p.invoke("import_webagent", {"payload": {"path": agent_folder(str(tmp_path), v, build_dir),
                                                     "label": None, "port": ports[v]}})
        assert r["ok"], r
    settings = dict(stored(p)["settings"], killOthers=False, openBrowser=False)
    assert p.invoke("save_settings", {"settings": settings})["ok"]
    return ports


def add_environment(p, name, url):
    r = p.invoke("save_environment", {"payload": {"id": None, "name": name, "url": url, "versionId": None,
                                                  "favorite": False, "notes": ""}})
    assert r["ok"], r
    click(p, "#refreshBtn")
    env_id = p.wait(lambda: p.js("const e = state.config.environments.find((x) => x.name === arguments[0]);"
                                 " return e && document.querySelector('tr[data-id=\"' + e.id + '\"]') && e.id;", name),
                    "the environment in the list")
    # Every label the overlay shows, as it shows it.
    p.js("""window.__labels = [];
        new MutationObserver(() => { const l = document.getElementById('loadingLabel').textContent;
            if (!document.getElementById('loading').hidden && __labels[__labels.length - 1] !== l) __labels.push(l); })
          .observe(document.getElementById('loading'), {subtree: true, childList: true, characterData: true,
                                                        attributes: true});""")
    return env_id


def test_activation_reads_the_webapp_and_reports(launch, build_dir, tmp_path, webapp, started_agents):
    p = launch()
    ports = ready_for_activation(p, tmp_path, build_dir, ["1.1.0", "1.0.24"])
    env_id = add_environment(p, "Cliente Auto", webapp.url)
    click(p, "tr[data-id='%s'] [data-go]" % env_id)
    kind, whole = last_toast(p, "the summary")
    notes = p.js("return Array.from(document.querySelectorAll('#toasts .toast:last-child li')).map((l) => l.textContent)")
    summary = whole[:len(whole) - len("".join(notes))]
    started_agents.append(started_pid(summary, p.home))
    # Other WebAgents are left running here, which the reply warns of: the notes start with the choice.
    assert kind == "toast warn", whole
    assert re.fullmatch(r"Cliente Auto · WebAgent v1\.1\.0 \(PID \d+\) · porta %d" % ports["1.1.0"], summary), summary
    assert notes[0].startswith("WebAgent 1.1.0 escolhido automaticamente — "), notes
    assert notes[1] == KILL_OFF and notes[2:] in ([], [not_listening("1.1.0", ports["1.1.0"])]), notes
    assert p.js("return __labels")[:2] == ["Descobrindo qual WebAgent o ambiente usa…",
                                           "Lendo o WebApp para descobrir o WebAgent…"]
    p.wait("document.getElementById('loading').hidden", "the overlay to go")
    assert "/webapp/settings.json" in webapp.requests
    env = next(e for e in stored(p)["environments"] if e["id"] == env_id)
    assert env["versionId"] and env["lastUsedAt"]
    assert p.errors() == []


def test_version_choice_after_needs_version(launch, build_dir, tmp_path, started_agents):
    p = launch()
    ports = ready_for_activation(p, tmp_path, build_dir, ["1.1.0", "1.0.24"])
    # Nothing answers there: the WebApp says nothing, and two library versions fit as well as each other.
    env_id = add_environment(p, "Cliente Mudo", "http://127.0.0.1:%d/webapp/" % free_port())
    click(p, "tr[data-id='%s'] [data-go]" % env_id)
    p.wait("document.getElementById('modalTitle').textContent === 'Qual WebAgent usar?'"
           " && !document.getElementById('modalRoot').hidden", "the version choice")
    assert p.js("return document.getElementById('loading').hidden")
    lead = p.js("return document.querySelector('#modalBody .lead').textContent")
    assert lead.startswith("Não consegui escolher o WebAgent sozinho: o WebApp não informou a versão de WebAgent."), lead
    choices = p.js("return Array.from(document.querySelectorAll('#modalBody .choice b')).map((b) => b.textContent)")
    assert sorted(choices) == ["v1.0.24", "v1.1.0"]
    p.js("""const r = Array.from(document.querySelectorAll('input[name=chooseVer]')).find(
        (x) => x.closest('.choice').querySelector('b').textContent === 'v1.0.24'); r.checked = true;""")
    click(p, "#modalSave")
    kind, whole = last_toast(p, "the summary")
    notes = p.js("return Array.from(document.querySelectorAll('#toasts .toast:last-child li')).map((l) => l.textContent)")
    assert kind == "toast warn" and notes[0] == KILL_OFF, whole
    assert notes[1:] in ([], [not_listening("1.0.24", ports["1.0.24"])]), notes
    summary = whole[:len(whole) - len("".join(notes))]
    started_agents.append(started_pid(summary, p.home))
    assert re.fullmatch(r"Cliente Mudo · WebAgent v1\.0\.24 \(PID \d+\) · porta %d" % ports["1.0.24"], summary), summary
    assert p.js("return document.getElementById('modalRoot').hidden")
    chosen = next(e for e in stored(p)["environments"] if e["id"] == env_id)["versionId"]
    assert next(v for v in stored(p)["versions"] if v["id"] == chosen)["label"] == "1.0.24"
    assert p.errors() == []
