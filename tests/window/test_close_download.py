"""The real program closed while an activation downloads the WebApp's installer: it ends
promptly, though the server would hold the download for minutes, and leaves no partial file."""
import http.server
import json
import os
import threading
import time

from conftest import wait_for
from startup_close_test import Display, windows_of

HOLD = 120.0  # how long the server keeps the download open unless the client lets go
INSTALLER = "web-agent-1.1.4.deb"

START = """
window.__activated = undefined;
__HOST__.core.invoke('activate', {id: 'e1'}).then(
  (value) => { window.__activated = {ok: true, value: value}; },
  (error) => { window.__activated = {ok: false, error: error}; });
"""


class HeldWebApp(http.server.ThreadingHTTPServer):
    """A WebApp on loopback whose installer sends its first bytes and then waits."""

    daemon_threads = True

    def __init__(self):
        self.release = threading.Event()
        self.download_started = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/webapp/settings.json"):
                    files = {"linux_x64_deb": {"name": INSTALLER, "hash": "0" * 32}}
                    self.answer(json.dumps({"agent": {"version": "1.1.4", "files": files}}).encode(),
                                "application/json")
                elif self.path.startswith("/webapp/" + INSTALLER):
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Length", str(1 << 20))
                    self.end_headers()
                    self.wfile.write(b"x" * 4096)
                    self.wfile.flush()
                    outer.download_started.set()
                    outer.release.wait(HOLD)
                elif self.path.startswith("/webapp/"):
                    self.answer(b"<html><body>Portal</body></html>", "text/html")
                else:
                    self.send_error(404)

            def answer(self, body, kind):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        super().__init__(("127.0.0.1", 0), Handler)


def program_pid(executable, home):
    """The id of the program started with this MORVANE_HOME."""
    marker = ("MORVANE_HOME=" + home).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % entry) != os.path.realpath(executable):
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def test_closing_during_a_download_ends_promptly(launch, real_program):
    server = HeldWebApp()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = "http://127.0.0.1:%d/webapp/" % server.server_address[1]
        config = {"schema": 1, "settings": {}, "versions": [],
                  "environments": [{"id": "e1", "name": "Fechar", "url": url, "createdAt": 1}]}
        p = launch(config)
        pid = wait_for(lambda: program_pid(real_program, p.home), "the program's process")
        p.js(START)
        assert server.download_started.wait(60), "the download never started: %r" % p.js(
            "return window.__activated")
        downloads = os.path.join(p.home, "downloads")
        # The server has sent its first bytes; the installer's file is there by then.
        wait_for(lambda: os.path.isdir(downloads) and os.listdir(downloads) == [INSTALLER],
                 "the partial installer in the downloads folder")

        display = Display()
        closed_at = time.monotonic()
        for w in wait_for(lambda: windows_of(pid), "the program's window"):
            display.close_window(w)
        # Well inside the server's hold: an uncancelled download would keep the program alive.
        wait_for(lambda: not running(pid), "the program to end", timeout=HOLD / 4)
        print("closed in %.2f s" % (time.monotonic() - closed_at))
        assert not server.release.is_set()
        assert os.listdir(downloads) == []
        with open(os.path.join(p.home, "config.json"), encoding="utf-8") as f:
            assert json.load(f)["versions"] == []
    finally:
        server.release.set()
        server.shutdown()
        server.server_close()
