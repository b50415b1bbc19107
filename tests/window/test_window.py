"""The window of the real program: its page, the bridge, the policy; and the page in every browser."""
import http.server
import os
import subprocess
import threading

import pytest

from conftest import DEFAULT_SIZE, MIN_SIZE, PROGRAM_URL, WAIT, scratch_env, wait_for


class ForeignServer(http.server.ThreadingHTTPServer):
    """A server of another origin that records what the page asked of it."""

    daemon_threads = True

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                body = b"window.__foreign = 1;"
                self.send_response(200)
                self.send_header("Content-Type", "text/javascript")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server_address[1]


@pytest.fixture
def foreign():
    server = ForeignServer()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


def test_window_opens_on_the_page_at_its_size(launch):
    p = launch()
    config_path = os.path.join(p.home, "config.json")
    p.wait("document.getElementById('dataPath').title === arguments[0]", "the footer to show the data path",
           config_path)
    assert p.driver.current_url == PROGRAM_URL
    assert p.js("return document.title") == "Morvane"
    assert p.js("return document.getElementById('dataPath').textContent") == "…/data/config.json"

    # Centred on the 1920x1080 screen, and never smaller than its minimum.
    rect = p.driver.get_window_rect()
    assert (rect["width"], rect["height"]) == DEFAULT_SIZE
    assert abs(rect["x"] - 420) <= 40 and abs(rect["y"] - 200) <= 60, rect
    rect = p.driver.set_window_rect(width=200, height=200)
    assert rect["width"] >= MIN_SIZE[0] and rect["height"] >= MIN_SIZE[1], rect


def test_page_is_drawn_without_the_gpu_compositor(app):
    # The engine matches this query only while it composites layers on the GPU, which the page never
    # needs and whose buffers would weigh on the program's memory.
    assert app.js("return matchMedia('(-webkit-transform-3d)').matches") is False


def test_bridge_reaches_the_back_end(app):
    r = app.invoke("get_state")
    assert r["ok"], r
    assert r["value"]["dataPath"] == os.path.join(app.home, "config.json")
    assert r["value"]["platform"] == "linux"


@pytest.mark.parametrize("command", ["no_such_command", "get_state ", "", "GET_STATE"])
def test_unknown_command_is_refused(app, command):
    r = app.invoke(command)
    assert not r["ok"] and isinstance(r["error"], str), r
    if command == "no_such_command":
        assert r["error"] == "comando no_such_command não encontrado"


def test_lone_surrogate_spoils_only_its_argument(app):
    # Ignored under a key the command never reads, refused by name where it reads one.
    r = app.invoke("get_state", {"note": "\ud800"})
    assert r["ok"], r
    r = app.invoke("delete_environment", {"id": "a\udc00"})
    assert not r["ok"], r
    assert r["error"].startswith("argumento `id` inválido para o comando `delete_environment`"), r


@pytest.mark.parametrize("script, answer", [
    ("__HOST__.event.listen('state-changed', () => {}).then((f) => done(typeof f), (e) => done('error: ' + e));",
     "function"),
    ("__HOST__.window.close().then(() => done('closed'), (e) => done(e));",
     "comando plugin:window|close não permitido na janela main"),
    ("__HOST__.updater.check().then(() => done('checked'), (e) => done(e));",
     "comando plugin:updater|check não permitido na janela main"),
    ("""window.webkit.messageHandlers.morvane.postMessage({cmd: 'get_state', args: {}})
          .then((t) => done(JSON.parse(t)), (e) => done('error: ' + e));""",
     {"ok": False, "value": "mensagem de origem desconhecida"}),
], ids=["event-listen", "window-close", "updater-check", "tokenless-message"])
def test_bridge_permissions(app, script, answer):
    assert app.js_async("const done = arguments[0];\n" + script) == answer


def test_policy_keeps_the_page_to_its_own(app, foreign):
    # A script from another origin is refused by the policy, and never even requested.
    r = app.js_async("""const done = arguments[1];
        let violated = null;
        document.addEventListener('securitypolicyviolation', (e) => { violated = e.effectiveDirective; });
        const s = document.createElement('script');
        s.src = arguments[0] + '/foreign.js';
        s.onload = () => done('loaded');
        s.onerror = () => setTimeout(() => done('refused:' + violated), 50);
        document.head.appendChild(s);""", foreign.origin)
    assert r.startswith("refused:script-src"), r
    assert app.js("return window.__foreign === undefined")
    app.clear_errors()  # the refusal above was asked for

    # Neither the machine's files nor another origin's pages are reachable.
    r = app.js_async("""const done = arguments[0];
        fetch('file:///etc/passwd').then((x) => x.text()).then((t) => done('read ' + t.length), () => done('refused'));""")
    assert r == "refused"
    app.js("location.href = arguments[0] + '/elsewhere';", foreign.origin)
    with pytest.raises(AssertionError):  # a short window in which a navigation would show
        wait_for(lambda: app.driver.current_url != PROGRAM_URL, "a navigation away", timeout=1.0)
    assert foreign.requests == []


@pytest.mark.parametrize("path, status, policy, content_type", [
    ("/index", 200, "script-src 'self' 'sha256-", "text/html; charset=utf-8"),
    ("/app.js", 200, None, "text/javascript; charset=utf-8"),
    ("/st%79les%2ecss", 200, None, "text/css; charset=utf-8"),
])
def test_served_files_and_policy(app, path, status, policy, content_type):
    r = app.js_async("""const done = arguments[1];
        fetch(arguments[0]).then((x) => done([x.status, x.headers.get('content-security-policy'),
                                              x.headers.get('content-type')]), (e) => done(String(e)));""", path)
    assert isinstance(r, list), r
    assert r[0] == status and r[2] == content_type, r
    if policy is None:
        assert r[1] is None, r
    else:
        assert policy in (r[1] or ""), r


def test_demo_server_sends_the_programs_policy(demo, served_policy):
    r = demo.js_async("""const done = arguments[0];
        fetch('index.html').then((x) => done(x.headers.get('content-security-policy')), (e) => done(String(e)));""")
    assert r == served_policy
    assert "script-src 'self' 'sha256-" in r


@pytest.mark.parametrize("size", [DEFAULT_SIZE, MIN_SIZE], ids=["default", "minimum"])
def test_page_loads_cleanly_and_fits(page, size):
    page.resize(*size)
    page.wait("document.getElementById('viewTitle') !== null", "the page's title")
    assert page.errors() == []
    # The document itself never scrolls: the sections do.
    assert page.js("return [document.documentElement.scrollWidth <= innerWidth,"
                   " document.documentElement.scrollHeight <= innerHeight]") == [True, True]
    page.screenshot("window")


def test_unreadable_config_ends_the_program(real_program, tmp_path):
    env = scratch_env(str(tmp_path))
    config = os.path.join(env["MORVANE_HOME"], "config.json")
    os.makedirs(config)  # a folder where the file should be: it exists and cannot be read
    proc = subprocess.Popen([real_program], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        _, err = proc.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the program kept running with an unreadable config.json")
    assert proc.returncode != 0
    assert "falha de I/O em " + config in err.decode(errors="replace")


def test_error_collection_sees_refusals_and_exceptions(page):
    # The page tests count on an empty list meaning a clean page: show it fills when it should.
    page.js("""const s = document.createElement('script');
        s.textContent = 'window.__inline = 1';
        document.head.appendChild(s);
        setTimeout(() => { throw new Error('deliberate'); }, 0);""")
    seen = []
    page.wait(lambda: seen.extend(page.errors()) or (any("script-src" in e for e in seen)
                                                     and any("deliberate" in e for e in seen)),
              "the refusal and the exception to be reported")
    assert page.js("return window.__inline === undefined")
