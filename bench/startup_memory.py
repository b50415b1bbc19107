#!/usr/bin/env python3
"""Start-up time and idle memory of the program, side by side with WebKitGTK's MiniBrowser
showing a local copy of the same page (where the page answers get_state itself).

Run under a display, e.g.:
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- python3 bench/startup_memory.py build/bin/morvane
Time: from the request that starts the browser to the page's "morvane:first-state" mark (the
first get_state reply applied). Memory: PSS summed over the browser process and all its
descendants (web, network and GPU processes), after the page has been idle for a while.
The two run in turns, so a busy machine weighs on both alike; the load average is printed with
the figures. BENCH_RUNS (7) and BENCH_IDLE (5 s) set the number of runs and the idle time.
"""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
RUNS = int(os.environ.get("BENCH_RUNS", "7"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE", "5"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read().decode() or "{}").get("value")


def children_map():
    kids = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(pid))
    return kids


def tree(root):
    kids = children_map()
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def exe_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return ""


def one_run(binary, args, env, navigate=None):
    port = free_port()
    drv = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port, "--host=127.0.0.1"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    base = "http://127.0.0.1:%d" % port
    try:
        for _ in range(300):
            try:
                http("GET", base + "/status", timeout=1)
                break
            except OSError:
                time.sleep(0.02)
        t0 = time.time() * 1000.0
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        sid = http("POST", base + "/session", caps)["sessionId"]
        s = base + "/session/" + sid
        if navigate:
            http("POST", s + "/url", {"url": navigate})
        mark = None
        for _ in range(3000):
            mark = http("POST", s + "/execute/sync", {"script": """
                const m = performance.getEntriesByName('morvane:first-state')[0];
                return m ? performance.timeOrigin + m.startTime : null;""", "args": []})
            if mark:
                break
            time.sleep(0.01)
        elapsed = mark - t0
        time.sleep(IDLE_SECONDS)
        browser = [p for p in children_map().get(drv.pid, []) if os.path.basename(exe_of(p)) ==
                   os.path.basename(binary)]
        procs = tree(browser[0]) if browser else []
        memory = sum(pss_kib(p) for p in procs)
        names = sorted(os.path.basename(exe_of(p)) for p in procs)
        try:
            http("DELETE", s, timeout=10)
        except OSError:
            pass
        return elapsed, memory, names
    finally:
        try:
            os.killpg(drv.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        drv.wait()


def main():
    program = os.path.abspath(sys.argv[1])
    source = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "ui"))
    root = tempfile.mkdtemp(prefix="morvane-bench-")
    try:
        page = os.path.join(root, "page")
        shutil.copytree(source, page)
        env = dict(os.environ, MORVANE_HOME=os.path.join(root, "data"), HOME=os.path.join(root, "home"),
                   XDG_DATA_HOME=os.path.join(root, "home", "data"), XDG_CACHE_HOME=os.path.join(root, "home", "cache"))
        results = {"morvane": [], "minibrowser": []}
        load_before = os.getloadavg()[0]
        for i in range(RUNS):
            results["morvane"].append(one_run(program, ["--automation"], env))
            results["minibrowser"].append(one_run(MINIBROWSER, ["--automation"], env,
                                                  navigate="file://" + os.path.join(page, "index.html")))
        for name, runs in results.items():
            times = [r[0] for r in runs]
            mems = [r[1] for r in runs]
            print("%-12s first get_state: median %.0f ms (min %.0f, max %.0f); idle PSS: median %.1f MiB; processes %s"
                  % (name, statistics.median(times), min(times), max(times), statistics.median(mems) / 1024.0,
                     runs[-1][2]))
        mt = statistics.median(r[0] for r in results["morvane"]) / statistics.median(
            r[0] for r in results["minibrowser"])
        mm = statistics.median(r[1] for r in results["morvane"]) / statistics.median(
            r[1] for r in results["minibrowser"])
        print("ratio time %.3f (goal <= 0.95), ratio memory %.3f (goal <= 0.90); load average %.1f before, %.1f after"
              % (mt, mm, load_before, os.getloadavg()[0]))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
