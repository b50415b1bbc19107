#!/usr/bin/env python3
"""How long the page takes to render a large state in WebKitGTK, against one frame (16.7 ms).

Run under a display, from the source folder, after a build:
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- /usr/bin/python3 bench/page_render.py build
The page runs in MiniBrowser in demo mode, served as the window tests serve it, with 1,000
environments and 50 versions put into its state. Each figure is the median over BENCH_RUNS runs
(20 by default) of the script's work plus the style and layout it forces, measured in the page,
and beside it the same run through to the end of the frame that paints it:
  - the full render of the "all" view in list form, and in grid form;
  - for comparison, the script's share of each: the markup of the list built from the state;
  - one keystroke in the search field (its input event) through to the re-rendered list, once
    narrowing the list to 111 entries and once widening it back to all 1,000.
The machine's load average is printed with the figures: on a shared machine they scale with it.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import shutil
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))

from conftest import (DEFAULT_SIZE, MINIBROWSER, SOURCE_DIR, Browser, DemoServer,  # noqa: E402
                      scratch_env, wait_for, webkit_options)

RUNS = int(os.environ.get("BENCH_RUNS", "20"))
FRAME_MS = 1000 / 60

SETUP = """
const envs = arguments[0], versions = arguments[1];
const now = Date.now();
const big = JSON.parse(JSON.stringify(state));
big.config.versions = [];
for (let i = 0; i < versions; i++) {
  big.config.versions.push({id: 'v' + i, label: '1.' + (i % 3) + '.' + i, executable: 'C:\\\\Morvane\\\\webagent\\\\1.'
    + (i % 3) + '.' + i + '\\\\web-agent.exe', os: 'windows', port: i % 4 ? null : 21021 + i, createdAt: 0,
    managed: i % 2 === 0, detected: '1.' + (i % 3) + '.' + i});
}
big.config.environments = [];
for (let i = 0; i < envs; i++) {
  big.config.environments.push({id: 'e' + i, name: 'Cliente ' + i + ' Comércio Ltda', url: 'https://erp' + i
    + '.cliente.com.br:' + (8000 + i % 100) + '/webapp/', versionId: i % 7 ? 'v' + (i % versions) : null,
    favorite: i % 11 === 0, lastUsedAt: i % 3 ? now - i * 61000 : null, notes: '', createdAt: 0});
}
big.running = [{pid: 1, name: 'web-agent', exe: big.config.versions[0].executable}];
state = big;
view = 'all';
query = '';
document.getElementById('search').value = '';
renderAll();
return state.config.environments.length;
"""

# One run: the work of the script, then the style and layout it leaves for the frame, then the
# frame itself (a task queued from the next animation frame runs once that frame is painted).
RENDER = """
const done = arguments[arguments.length - 1];
layout = arguments[0];
const t0 = performance.now();
renderAll();
document.getElementById('listWrap').getBoundingClientRect();
document.body.offsetHeight;
const forced = performance.now() - t0;
requestAnimationFrame(() => setTimeout(() => done([forced, performance.now() - t0]), 0));
"""

# The script's share alone: the list's markup built from the state, with no document work.
MARKUP = """
layout = arguments[0];
const t0 = performance.now();
const list = visibleEnvironments();
const text = markupOf(layout === 'grid' ? list.map(environmentCard) : list.map(environmentRow));
return [performance.now() - t0, text.length];
"""

KEYSTROKE = """
const done = arguments[arguments.length - 1];
const field = document.getElementById('search');
field.value = arguments[0];
const t0 = performance.now();
field.dispatchEvent(new Event('input', {bubbles: true}));
document.getElementById('listWrap').getBoundingClientRect();
document.body.offsetHeight;
const forced = performance.now() - t0;
const counter = document.getElementById('counter').textContent;
requestAnimationFrame(() => setTimeout(() => done([forced, performance.now() - t0, counter]), 0));
"""


def print_figures(results):
    for name, values in results.items():
        median = statistics.median(values)
        print("  %-24s median %7.2f ms  (min %6.2f, max %6.2f)  = %.2f frames" %
              (name, median, min(values), max(values), median / FRAME_MS), flush=True)


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE_DIR, "build"))
    policy = subprocess.run([os.path.join(build_dir, "bin", "morvane-served-policy")], check=True,
                            capture_output=True, text=True, timeout=30).stdout.strip()
    server = DemoServer(os.path.join(SOURCE_DIR, "ui"), os.path.join(build_dir, "generated", "fonts"), policy)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    root = tempfile.mkdtemp(prefix="morvane-bench-")
    browser = None
    try:
        browser = Browser("webkit", ["WebKitWebDriver", "--host=127.0.0.1"],
                          webkit_options(MINIBROWSER, ["--automation"]), root, scratch_env(root))
        d = browser.driver
        d.set_window_size(*DEFAULT_SIZE)
        print("%d environments, 50 versions, %d runs each, WebKitGTK MiniBrowser at %dx%d" %
              (1000, RUNS, DEFAULT_SIZE[0], DEFAULT_SIZE[1]), flush=True)
        d.get(server.url)
        wait_for(lambda: d.execute_script("return document.readyState === 'complete'"), "the page")
        assert d.execute_script(SETUP, 1000, 50) == 1000

        load_before = os.getloadavg()
        results = {}
        for form in ("list", "grid"):
            d.execute_async_script(RENDER, form)  # the first run warms the engine up
            runs = [d.execute_async_script(RENDER, form) for _ in range(RUNS)]
            results["render all, " + form] = [r[0] for r in runs]
            results["  to the next frame"] = [r[1] for r in runs]
            print_figures(results)
            results.clear()
            results["markup only, " + form] = [d.execute_script(MARKUP, form)[0] for _ in range(RUNS)]
            print_figures(results)
            results.clear()
        d.execute_async_script(RENDER, "list")
        narrow, widen = [], []
        for _ in range(RUNS):
            # "cliente 1" keeps 111 of the 1,000; the next keystroke's text keeps them all again.
            for text, shown, into in (("cliente 1", 111, narrow), ("cliente ", 1000, widen)):
                forced, framed, counter = d.execute_async_script(KEYSTROKE, text)
                assert counter == "%d de 1000 ambientes" % shown, counter
                into.append((forced, framed))
        for name, runs in (("search, 1000 to 111", narrow), ("search, 111 to 1000", widen)):
            results[name] = [r[0] for r in runs]
            results["  to the next frame"] = [r[1] for r in runs]
            print_figures(results)
            results.clear()
        load_after = os.getloadavg()
        print("load average (1, 5, 15 min): before %.2f %.2f %.2f, after %.2f %.2f %.2f on %d cores" %
              (*load_before, *load_after, os.cpu_count()))
    finally:
        if browser:
            browser.close()
        server.shutdown()
        server.server_close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
