"""Fixtures that run one page test in every browser the page meets.

Kinds of browser (select with --kind, comma-separated; all by default):
  webkit    demo mode: WebKitWebDriver drives MiniBrowser over ui/ served on loopback
  chromium  demo mode: chromedriver drives headless Chromium over the same server
  program   the real program (--automation) with a temporary MORVANE_HOME

Fixtures:
  page      a Page in each selected kind, reloaded and at the default size for every test
  demo      the same, demo kinds only
  app       the same, the real program only
  launch    starts programs of one's own: launch(config=None, env=None) -> Page with .home and .env
Every process, server and folder made here is gone when the session ends; every wait is bounded.
"""
import base64
import functools
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

import pytest
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.options import Options as ChromeOptions
from selenium.webdriver.webkitgtk.options import Options as WebKitOptions

WAIT = 30.0  # upper bound for any single wait, generous for a loaded machine
DEFAULT_SIZE = (1080, 680)
MIN_SIZE = (400, 480)
KINDS = ("webkit", "chromium", "program")
DEMO_KINDS = ("webkit", "chromium")
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAM_URL = "morvane://localhost/index.html"


def pytest_addoption(parser):
    parser.addoption("--kind", default=",".join(KINDS), help="browsers to run in: " + ", ".join(KINDS))
    parser.addoption("--build-dir", default=os.path.join(SOURCE_DIR, "build"),
                     help="the build folder (program, policy tool, fonts, test outputs)")


def selected_kinds(config):
    kinds = [k.strip() for k in config.getoption("--kind").split(",") if k.strip()]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        raise pytest.UsageError("unknown kind(s): %s" % ", ".join(unknown))
    return kinds


def pytest_generate_tests(metafunc):
    for name, allowed in (("page", KINDS), ("demo", DEMO_KINDS), ("app", ("program",))):
        if name in metafunc.fixturenames:
            kinds = [k for k in selected_kinds(metafunc.config) if k in allowed]
            # A test for no selected kind is left out of the run rather than reported as skipped.
            params = kinds or [pytest.param(None, marks=pytest.mark.outside_run)]
            metafunc.parametrize("kind", params, indirect=True, scope="session")
            return


def pytest_configure(config):
    config.addinivalue_line("markers", "outside_run: a test for none of the selected kinds")


def pytest_collection_modifyitems(config, items):
    left = [i for i in items if i.get_closest_marker("outside_run")]
    if left:
        config.hook.pytest_deselected(items=left)
        items[:] = [i for i in items if not i.get_closest_marker("outside_run")]


def click(page, selector):
    page.js("document.querySelector(arguments[0]).click();", selector)


def text(page, selector):
    return page.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


def wait_for(condition, what, timeout=WAIT, interval=0.05):
    """Calls condition until it returns a true value and returns that; fails after timeout."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except WebDriverException as e:  # a page between two documents answers with errors
            last_error = e
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for %s%s" % (what, " (%s)" % last_error if last_error else ""))
        time.sleep(interval)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def kill_group(proc):
    if proc and proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=10)


def scratch_env(root):
    """An environment whose home, data and cache folders all lie under root."""
    env = dict(os.environ)
    home = os.path.join(root, "home")
    os.makedirs(home, exist_ok=True)
    env["MORVANE_HOME"] = os.path.join(root, "data")
    env["HOME"] = home
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env["XDG_CACHE_HOME"] = os.path.join(home, "cache")
    env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
    for name in ("APPDATA", "USERPROFILE", "MORVANE_CACHE"):
        env.pop(name, None)
    return env


# --- the demo server -------------------------------------------------------------------------

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8", ".json": "application/json", ".txt": "text/plain; charset=utf-8",
    ".svg": "image/svg+xml", ".png": "image/png", ".ttf": "font/ttf", ".woff2": "font/woff2",
}


class DemoServer(http.server.ThreadingHTTPServer):
    """Serves ui/ (and the fonts the build copied) with the program's policy on documents."""

    daemon_threads = True

    def __init__(self, ui_dir, font_dir, policy):
        self.ui_dir, self.font_dir, self.policy = ui_dir, font_dir, policy
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = urllib.request.url2pathname(self.path.split("?")[0].split("#")[0])
                file = outer.resolve(path)
                if file is None:
                    self.send_error(404)
                    return
                with open(file, "rb") as f:
                    body = f.read()
                self.send_response(200)
                ext = os.path.splitext(file)[1].lower()
                self.send_header("Content-Type", CONTENT_TYPES.get(ext, "application/octet-stream"))
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                if ext == ".html":
                    self.send_header("Content-Security-Policy", outer.policy)
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/index.html" % self.server_address[1]

    def resolve(self, path):
        rel = os.path.normpath(path.lstrip("/")) if path.strip("/") else "index.html"
        if rel.startswith("..") or os.path.isabs(rel):
            return None
        for root, name in ((self.ui_dir, rel),
                           (self.font_dir, rel[len("fonts/"):] if rel.startswith("fonts/") else None)):
            if name:
                file = os.path.join(root, name)
                if os.path.isfile(file):
                    return file
        return None


# --- one browser -----------------------------------------------------------------------------

# Installed after every load: records what goes wrong from then on, in every kind of browser.
PROBE = """
if (!window.__probe) {
  const p = window.__probe = [];
  window.addEventListener('error', (e) => p.push('error: ' + (e.message || (e.target && (e.target.src || e.target.href)) || e.type)), true);
  window.addEventListener('unhandledrejection', (e) => p.push('unhandled rejection: ' + String(e.reason && (e.reason.message || e.reason))));
  document.addEventListener('securitypolicyviolation', (e) => p.push('refused by ' + e.effectiveDirective + ': ' + e.blockedURI));
  const original = console.error.bind(console);
  console.error = (...args) => { p.push('console.error: ' + args.map(String).join(' ')); original(...args); };
}
"""

# What went wrong before the probe was in place, as far as the document still shows it: a script
# or style sheet it names that never loaded (a refusal leaves no resource entry), a failed font.
LOAD_CHECK = """
const p = window.__probe;
if (arguments[0]) {
  const loaded = new Set(performance.getEntriesByType('resource').map((e) => e.name));
  for (const el of document.querySelectorAll('script[src], link[rel=stylesheet][href]')) {
    const url = el.src || el.href;
    if (!loaded.has(url)) p.push('not loaded: ' + url);
  }
}
for (const f of document.fonts) if (f.status === 'error') p.push('font not loaded: ' + f.family);
"""

ASYNC_INVOKE = """
const done = arguments[arguments.length - 1];
__HOST__.core.invoke(arguments[0], arguments[1]).then(
  (value) => done({ ok: true, value: value }),
  (error) => done({ ok: false, error: error }));
"""


class Page:
    """One browser on the page, with the helpers the tests share."""

    def __init__(self, kind, driver, url, out_dir):
        self.kind, self.driver, self.url, self.out_dir = kind, driver, url, out_dir
        self.home = None  # MORVANE_HOME of the real program
        self.env = None

    @property
    def is_demo(self):
        return self.kind in DEMO_KINDS

    # scripts
    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def js_async(self, script, *args):
        """Runs a script whose last argument is the callback that ends it."""
        return self.driver.execute_async_script(script, *args)

    def invoke(self, command, args=None):
        """Sends one command through the page bridge: {'ok': bool, 'value' | 'error': ...}."""
        return self.js_async(ASYNC_INVOKE, command, args or {})

    def wait(self, condition, what, *args, timeout=WAIT):
        """Waits for a page expression (text, with arguments[i]) or a callable to give a true value."""
        if isinstance(condition, str):
            script = condition if condition.lstrip().startswith("return") else "return (" + condition + ")"
            return wait_for(lambda: self.js(script, *args), what, timeout)
        return wait_for(condition, what, timeout)

    # loading
    def load(self, fragment=""):
        """Opens the page afresh (the fragment may be '#grid', '#new', ...), waits for it to settle."""
        before = self.driver.current_url
        self.driver.get(self.url + fragment)
        if "#" in before or fragment:  # a change of fragment alone does not load the document again
            self.driver.refresh()
        self.settle()

    def settle(self):
        self.wait("document.readyState === 'complete'", "the document to load")
        self.js(PROBE)
        self.js_async("const done = arguments[0]; document.fonts.ready.then(() => done(true), () => done(false));")
        # Resource entries of the program's own scheme are not reliable; the demo's are http.
        self.js(LOAD_CHECK, self.is_demo)

    # what went wrong
    def errors(self):
        """Console errors and refusals since the last call.

        Chromium's own log holds everything from the first byte; WebKitGTK offers no log to a driver,
        so there the probe reports from the end of the load on, and LOAD_CHECK what the load left."""
        found = self.js("const p = window.__probe || []; return p.splice(0, p.length);") or []
        if self.kind == "chromium":
            for entry in self.driver.get_log("browser"):
                if entry.get("level") == "SEVERE":
                    found.append(entry.get("message", ""))
        return found

    def clear_errors(self):
        self.errors()

    # the window
    def viewport(self):
        return tuple(self.js("return [window.innerWidth, window.innerHeight];"))

    def resize(self, width, height):
        """Makes the page's viewport width x height (the program's window keeps its minimum)."""
        if self.kind == "program":
            want = (max(width, MIN_SIZE[0]), max(height, MIN_SIZE[1]))
        else:
            want = (width, height)

        def attempt():
            if self.viewport() == want:
                return True
            # The browser's own frame (MiniBrowser's toolbar, Chromium's headless frame) takes part
            # of the window; measured afresh each time, as a resize may still be under way.
            rect = self.driver.get_window_rect()
            w, h = self.viewport()
            self.driver.set_window_size(width + rect["width"] - w, height + rect["height"] - h)
            try:
                return wait_for(lambda: self.viewport() == want, "the resize", timeout=2.0)
            except AssertionError:
                return False

        wait_for(attempt, "the viewport to become %dx%d" % want)

    def screenshot(self, name):
        """Saves the page as <out>/<kind>/<name>-<width>x<height>.png (the viewport's size); returns the path."""
        w, h = self.viewport()
        folder = os.path.join(self.out_dir, self.kind)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "%s-%dx%d.png" % (name, w, h))
        if self.kind == "program":
            # Drawn without the GPU compositor, the engine answers a screenshot only with its next
            # paint, which a page at rest never makes: a pixel too faint to show keeps repainting.
            self.js("""const tick = document.createElement('div');
                tick.id = '__screenshotTick';
                tick.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;'
                    + 'background:#fff;animation:__screenshotTick 50ms steps(2) infinite';
                const rule = document.createElement('style');
                rule.id = '__screenshotTickRule';
                rule.textContent = '@keyframes __screenshotTick { from { opacity: 0; } to { opacity: 0.001; } }';
                document.head.appendChild(rule);
                document.body.appendChild(tick);""")
        try:
            png = base64.b64decode(self.driver.get_screenshot_as_base64())
        finally:
            if self.kind == "program":
                self.js("for (const id of ['__screenshotTick', '__screenshotTickRule'])"
                        " document.getElementById(id)?.remove();")
        assert png.startswith(b"\x89PNG"), "the screenshot is no PNG"
        with open(path, "wb") as f:
            f.write(png)
        return path

    # accessibility
    def settled_screenshot(self, name):
        """Once the slide-ins have ended and two frames are drawn, saves the screen and returns
        its accessibility findings other than colour contrast (none outside Chromium)."""
        self.wait("document.getAnimations().every((a) => a.effect.getTiming().iterations === Infinity"
                  " || a.playState !== 'running')", "the animations to end")
        self.js_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        self.screenshot(name)
        if self.kind != "chromium":
            return []
        return [v for v in self.axe() if v["id"] != "color-contrast"]

    def axe(self, context=None, options=None):
        """Runs axe-core over the page (or a selector) and returns its violations (Chromium only)."""
        if self.kind != "chromium":
            pytest.skip("axe-core runs in the Chromium tests")
        if not self.js("return !!window.axe"):
            self.js(axe_source() + "\n;window.axe = axe;")
        result = self.js_async("""const done = arguments[arguments.length - 1];
            axe.run(arguments[0] || document, arguments[1] || {resultTypes: ['violations']})
              .then((r) => done(r.violations.map((v) => ({id: v.id, impact: v.impact, help: v.help,
                  nodes: v.nodes.map((n) => n.target.join(' '))}))), (e) => done({error: String(e)}));""",
                               context, options)
        assert not isinstance(result, dict), "axe-core failed: %r" % result
        return result


@functools.lru_cache(maxsize=None)
def axe_source():
    cache = os.environ.get("MORVANE_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "morvane")
    path = os.path.join(cache, "npm", "axe-core@4.14.1", "axe.min.js")
    if not os.path.isfile(path):
        raise AssertionError("axe-core is missing at %s: run bash scripts/setup.sh" % path)
    with open(path, encoding="utf-8") as f:
        return f.read()


class Browser:
    """A driver process and its session; the page server lives in the session fixture."""

    def __init__(self, kind, command, options, root, env=None):
        self.root = root
        self.log = os.path.join(root, kind + "-driver.log")
        port = free_port()
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(command + ["--port=%d" % port], env=env or os.environ,
                                         stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         start_new_session=True)
        base = "http://127.0.0.1:%d" % port
        try:
            wait_for(lambda: self._ready(base), "the %s driver to come up" % kind)
            self.driver = webdriver.Remote(command_executor=base, options=options)
            self.driver.set_script_timeout(WAIT)
            self.driver.set_page_load_timeout(WAIT)
        except BaseException:
            kill_group(self.proc)
            raise

    @staticmethod
    def _ready(base):
        try:
            with urllib.request.urlopen(base + "/status", timeout=2) as r:
                return r.status == 200 and json.loads(r.read() or b"{}").get("value", {}).get("ready", True)
        except (urllib.error.URLError, ConnectionError, OSError, ValueError):
            return False

    def close(self):
        try:
            self.driver.quit()
        except Exception:  # the process goes anyway
            pass
        kill_group(self.proc)


class _BareWebKitOptions(WebKitOptions):
    """WebKitGTK options without a browser name, so any WebKitGTK program may answer."""

    @property
    def default_capabilities(self):
        return {}


def webkit_options(binary, args):
    o = _BareWebKitOptions()
    o.binary_location = binary
    for a in args:
        o.add_argument(a)
    return o


def start_program(program, root, config=None, extra_env=None):
    """The real program under its driver, with a fresh MORVANE_HOME (and config.json, if given)."""
    env = scratch_env(root)
    env.update(extra_env or {})
    if config is not None:
        os.makedirs(env["MORVANE_HOME"], exist_ok=True)
        with open(os.path.join(env["MORVANE_HOME"], "config.json"), "w", encoding="utf-8") as f:
            f.write(config if isinstance(config, str) else json.dumps(config))
    browser = Browser("program", ["WebKitWebDriver", "--host=127.0.0.1"], webkit_options(program, ["--automation"]),
                      root, env)
    return browser, env


@pytest.fixture(scope="session")
def build_dir(pytestconfig):
    return os.path.abspath(pytestconfig.getoption("--build-dir"))


@pytest.fixture(scope="session")
def out_dir(build_dir):
    return os.path.join(build_dir, "test-output", "window")


@pytest.fixture(scope="session")
def program(build_dir):
    path = os.path.join(build_dir, "bin", "morvane")
    assert os.access(path, os.X_OK), "no program at %s" % path
    return path


@pytest.fixture(scope="session")
def served_policy(build_dir):
    """The policy header the program sends with its document, from the compiled configuration."""
    tool = os.path.join(build_dir, "bin", "morvane-served-policy")
    return subprocess.run([tool], check=True, capture_output=True, text=True, timeout=WAIT).stdout.strip()


@pytest.fixture(scope="session")
def demo_server(build_dir, served_policy):
    server = DemoServer(os.path.join(SOURCE_DIR, "ui"), os.path.join(build_dir, "generated", "fonts"),
                        served_policy)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="session")
def scratch_root():
    root = tempfile.mkdtemp(prefix="morvane-window-")
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def kind(request):
    return request.param


@pytest.fixture(scope="session")
def browser(request, kind, scratch_root, out_dir):
    """One browser of the kind for the whole session, on the page."""
    root = tempfile.mkdtemp(prefix=kind + "-", dir=scratch_root)
    if kind == "webkit":
        server = request.getfixturevalue("demo_server")
        env = scratch_env(root)
        # MiniBrowser's own toolbar would keep its window wider than the program's minimum.
        gtk_dir = os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0")
        os.makedirs(gtk_dir)
        with open(os.path.join(gtk_dir, "gtk.css"), "w") as f:
            f.write("* { font-size: 1px; padding: 0; margin: 0; min-width: 0; min-height: 0; }\n")
        b = Browser(kind, ["WebKitWebDriver", "--host=127.0.0.1"],
                    webkit_options(MINIBROWSER, ["--automation"]),
                    root, env)
        page = Page(kind, b.driver, server.url, out_dir)
    elif kind == "chromium":
        server = request.getfixturevalue("demo_server")
        o = ChromeOptions()
        o.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-breakpad",
                  "--no-first-run", "--user-data-dir=" + os.path.join(root, "profile"),
                  "--window-size=%d,%d" % DEFAULT_SIZE):
            o.add_argument(a)
        o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # Its own home too, where the crash reporter would otherwise keep its folder.
        b = Browser(kind, [shutil.which("chromedriver") or "/usr/bin/chromedriver"], o, root, scratch_env(root))
        page = Page(kind, b.driver, server.url, out_dir)
    else:
        b, env = start_program(request.getfixturevalue("program"), root)
        page = Page(kind, b.driver, PROGRAM_URL, out_dir)
        page.home, page.env = env["MORVANE_HOME"], env
    if kind != "program":
        page.driver.get(page.url)
    yield page
    b.close()


def _fresh(browser):
    browser.resize(*DEFAULT_SIZE)
    browser.load()
    browser.clear_errors()
    return browser


@pytest.fixture
def page(browser):
    """The page in each selected browser, freshly loaded at the default size."""
    return _fresh(browser)


@pytest.fixture
def demo(browser):
    """The page in demo mode (WebKitGTK and Chromium), freshly loaded at the default size."""
    return _fresh(browser)


@pytest.fixture
def app(browser):
    """The page in the real program, freshly loaded at the default size."""
    return _fresh(browser)


@pytest.fixture
def real_program(request, program):
    """The program's path, in a run that includes the real program (skipped otherwise)."""
    if "program" not in selected_kinds(request.config):
        pytest.skip("the real program is not among the selected kinds")
    return program


@pytest.fixture
def launch(real_program, scratch_root, out_dir):
    """Starts programs of the test's own, each with a fresh MORVANE_HOME; all end with the test."""
    started = []

    def start(config=None, env=None):
        """config: the config.json to start with (text or a JSON value); env: more variables."""
        root = tempfile.mkdtemp(prefix="program-", dir=scratch_root)
        b, env = start_program(real_program, root, config, env)
        started.append(b)
        p = Page("program", b.driver, PROGRAM_URL, out_dir)
        p.home, p.env = env["MORVANE_HOME"], env
        p.settle()
        return p

    yield start
    for b in started:
        b.close()
