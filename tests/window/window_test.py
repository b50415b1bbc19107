#!/usr/bin/env python3
"""End-to-end tests of the real program under Xvfb, driven through WebKitGTK's WebDriver.

Usage: window_test.py <case> <program> <output-dir>
  case "driver": the page, the bridge and the policy, through WebKitWebDriver
  case "bad-config": an unreadable config.json ends the program with the store error
Every process started here is killed before the script ends; every wait is bounded.
"""
import base64
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

WAIT = 60.0  # upper bound for any single wait, generous for a loaded machine


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fail(message):
    raise AssertionError(message)


def check(cond, message):
    if not cond:
        fail(message)


def kill_group(proc):
    if proc and proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=10)


def scratch_env(root):
    env = dict(os.environ)
    home = os.path.join(root, "home")
    os.makedirs(home)
    env["MORVANE_HOME"] = os.path.join(root, "data")
    env["HOME"] = home
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env["XDG_CACHE_HOME"] = os.path.join(home, "cache")
    env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
    env.pop("APPDATA", None)
    env.pop("USERPROFILE", None)
    return env


class Driver:
    """A minimal WebDriver client over the driver's HTTP API."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=WAIT):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read().decode() or "{}").get("value")
        except urllib.error.HTTPError as e:
            fail("%s %s: %s %s" % (method, path, e.code, e.read().decode(errors="replace")))

    def wait_ready(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(self.base + "/status", timeout=2) as r:
                    if r.status == 200:
                        return
            except (urllib.error.URLError, ConnectionError, OSError):
                time.sleep(0.1)
        fail("the driver did not come up")

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        value = self.call("POST", "/session", caps)
        self.session = value["sessionId"]

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def run(self, script, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.call("POST", self.s("/execute/async"), {"script": script, "args": list(args)})

    def until(self, script, what, *args):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            value = self.run(script, *args)
            if value:
                return value
            time.sleep(0.1)
        fail("timed out waiting for " + what)


INVOKE = """
const done = arguments[arguments.length - 1];
__HOST__.core.invoke(arguments[0], arguments[1]).then(
  (value) => done({ ok: true, value: value }),
  (error) => done({ ok: false, error: error }));
"""


class ForeignServer(http.server.ThreadingHTTPServer):
    """A server of another origin that records what the page asked of it."""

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


def case_driver(program, out_dir):
    root = tempfile.mkdtemp(prefix="morvane-window-")
    driver_proc = None
    foreign = ForeignServer()
    threading.Thread(target=foreign.serve_forever, daemon=True).start()
    origin = "http://127.0.0.1:%d" % foreign.server_address[1]
    try:
        env = scratch_env(root)
        port = free_port()
        driver_proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port, "--host=127.0.0.1"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "driver.log"), "w"),
                                       start_new_session=True)
        d = Driver(port)
        d.wait_ready()
        d.start(program)

        # The page comes from the embedded files at the own origin and shows the data path.
        config_path = os.path.join(env["MORVANE_HOME"], "config.json")
        d.until("return document.getElementById('dataPath').title === arguments[0]",
                "the footer to show the data path", config_path)
        url = d.call("GET", d.s("/url"))
        check(url == "morvane://localhost/index.html", "page address: %r" % url)
        check(d.run("return document.title") == "Morvane", "document title")
        footer = d.run("return document.getElementById('dataPath').textContent")
        check(footer == "…/data/config.json", "footer text: %r" % footer)

        # The window opens at its size, centred on the 1920x1080 screen, and keeps its minimum.
        rect = d.call("GET", d.s("/window/rect"))
        check((rect["width"], rect["height"]) == (1080, 680), "window size: %r" % rect)
        check(abs(rect["x"] - 420) <= 40 and abs(rect["y"] - 200) <= 60, "window position: %r" % rect)
        rect = d.call("POST", d.s("/window/rect"), {"width": 200, "height": 200})
        check(rect["width"] >= 400 and rect["height"] >= 480, "shrunk below the minimum: %r" % rect)
        d.call("POST", d.s("/window/rect"), {"width": 1080, "height": 680})

        # get_state reaches the back end.
        r = d.run_async(INVOKE, "get_state", {})
        check(r["ok"], "get_state failed: %r" % r)
        check(r["value"]["dataPath"] == config_path, "dataPath: %r" % r["value"]["dataPath"])
        check(r["value"]["platform"] == "linux", "platform: %r" % r["value"]["platform"])

        # An unknown command gets the shell's plain not-found text.
        r = d.run_async(INVOKE, "no_such_command", {})
        check(not r["ok"] and r["error"] == "comando no_such_command não encontrado", "unknown command: %r" % r)
        r = d.run_async(INVOKE, "get_state ", {})
        check(not r["ok"] and isinstance(r["error"], str), "name with a trailing space: %r" % r)

        # The event subscription passes the permission check; closing the window does not.
        r = d.run_async("""const done = arguments[0];
            __HOST__.event.listen('state-changed', () => {}).then((f) => done(typeof f), (e) => done('error: ' + e));""")
        check(r == "function", "event.listen: %r" % r)
        r = d.run_async("const done = arguments[0]; __HOST__.window.close().then(() => done('closed'), (e) => done(e));")
        check(r == "comando plugin:window|close não permitido na janela main", "window close: %r" % r)
        r = d.run_async("const done = arguments[0]; __HOST__.updater.check().then(() => done('checked'), (e) => done(e));")
        check(r == "comando plugin:updater|check não permitido na janela main", "updater check: %r" % r)

        # A message without the bridge's token is refused.
        r = d.run_async("""const done = arguments[0];
            window.webkit.messageHandlers.morvane.postMessage({cmd: 'get_state', args: {}})
              .then((t) => done(JSON.parse(t)), (e) => done('error: ' + e));""")
        check(r == {"ok": False, "value": "mensagem de origem desconhecida"}, "tokenless message: %r" % r)

        # A lone surrogate spoils only the argument that holds it: ignored under a key the
        # command never reads, refused by name where it reads one.
        r = d.run_async(INVOKE, "get_state", {"note": "\ud800"})
        check(r["ok"], "lone surrogate in an unread key: %r" % r)
        r = d.run_async(INVOKE, "delete_environment", {"id": "a\udc00"})
        check(not r["ok"] and r["error"].startswith("argumento `id` inválido para o comando `delete_environment`"),
              "lone surrogate in the id: %r" % r)

        # A script from another origin is refused by the policy, and never even requested.
        r = d.run_async("""const done = arguments[1];
            let violated = null;
            document.addEventListener('securitypolicyviolation', (e) => { violated = e.effectiveDirective; });
            const s = document.createElement('script');
            s.src = arguments[0] + '/foreign.js';
            s.onload = () => done('loaded');
            s.onerror = () => setTimeout(() => done('refused:' + violated), 50);
            document.head.appendChild(s);""", origin)
        check(r.startswith("refused:script-src"), "foreign script: %r" % r)
        check(d.run("return window.__foreign === undefined"), "the foreign script ran")

        # Neither the machine's files nor another origin's pages are reachable.
        r = d.run_async("""const done = arguments[0];
            fetch('file:///etc/passwd').then((x) => x.text()).then((t) => done('read ' + t.length), (e) => done('refused'));""")
        check(r == "refused", "file access: %r" % r)
        d.run("location.href = arguments[0] + '/elsewhere';", origin)
        time.sleep(1.0)
        check(d.call("GET", d.s("/url")) == "morvane://localhost/index.html", "navigated away")
        check(foreign.requests == [], "the other origin was contacted: %r" % foreign.requests)

        # The served document carries the policy with the script hash (seen through the page).
        r = d.run_async("""const done = arguments[0];
            fetch('/index').then((x) => done([x.status, x.headers.get('content-security-policy')]), (e) => done(String(e)));""")
        check(isinstance(r, list) and r[0] == 200 and "script-src 'self' 'sha256-" in (r[1] or ""), "policy: %r" % r)
        r = d.run_async("""const done = arguments[0];
            fetch('/app.js').then((x) => done([x.status, x.headers.get('content-security-policy'),
                                               x.headers.get('content-type')]), (e) => done(String(e)));""")
        check(r == [200, None, "text/javascript; charset=utf-8"], "script response: %r" % r)
        r = d.run_async("""const done = arguments[0];
            fetch('/st%79les%2ecss').then((x) => done(x.headers.get('content-type')), (e) => done(String(e)));""")
        check(r == "text/css; charset=utf-8", "escaped name: %r" % r)

        # A picture of the window, to look at.
        d.until("return document.readyState === 'complete'", "the page to settle")
        time.sleep(0.5)
        png = base64.b64decode(d.call("GET", d.s("/screenshot")))
        check(png.startswith(b"\x89PNG"), "screenshot is no PNG")
        os.makedirs(out_dir, exist_ok=True)
        with open(os.path.join(out_dir, "window.png"), "wb") as f:
            f.write(png)

        d.call("DELETE", d.s(""))
        d.session = None
    finally:
        foreign.shutdown()
        kill_group(driver_proc)
        shutil.rmtree(root, ignore_errors=True)


def case_bad_config(program, out_dir):
    root = tempfile.mkdtemp(prefix="morvane-window-")
    proc = None
    try:
        env = scratch_env(root)
        config = os.path.join(env["MORVANE_HOME"], "config.json")
        os.makedirs(config)  # a folder where the file should be: it exists and cannot be read
        proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            _, err = proc.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            fail("the program kept running with an unreadable config.json")
        text = err.decode(errors="replace")
        check(proc.returncode not in (0, None), "exit status %r" % proc.returncode)
        check("falha de I/O em " + config in text, "stderr: %r" % text)
    finally:
        kill_group(proc)
        shutil.rmtree(root, ignore_errors=True)


def main():
    case, program, out_dir = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    {"driver": case_driver, "bad-config": case_bad_config}[case](program, out_dir)
    print("ok:", case)


if __name__ == "__main__":
    main()
