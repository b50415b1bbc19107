#!/usr/bin/env python3
"""The real program closed one second after it starts, while the start-up library sync still
has work, many times in a row: every run must end by itself with status 0 and no crash report.

Usage: startup_close_test.py <program> [runs]
Run it inside a display (xvfb-run) and a session bus (dbus-run-session). The window is closed
the way a window manager closes it: a WM_DELETE_WINDOW message to the program's window.
"""
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WAIT = 60.0  # upper bound for any single wait
CRASH_MARKS = ("AddressSanitizer", "runtime error:", "Segmentation fault", "Aborted", "terminate called")


class ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


class Display:
    def __init__(self):
        self.x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                      ctypes.POINTER(XEvent)]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(None)
        if not self.dpy:
            raise AssertionError("no X display")
        self.protocols = self.x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        self.delete = self.x.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)

    def close_window(self, window):
        ev = XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = self.protocols
        ev.xclient.format = 32
        ev.xclient.data[0] = self.delete
        ev.xclient.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(ev))
        self.x.XFlush(self.dpy)


def windows_of(pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                         capture_output=True, text=True, timeout=WAIT)
    return [int(w) for w in out.stdout.split()]


def make_library(root, installed):
    """A data folder whose library needs a repair, and an installed copy to adopt."""
    data = os.path.join(root, "data")
    folder = os.path.join(data, "webagent", "sem-versao-0123abcd")
    os.makedirs(folder)
    exe = os.path.join(folder, "web-agent")
    with open(exe, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(exe, 0o755)
    with open(os.path.join(folder, "package.json"), "w") as f:
        json.dump({"name": "web-agent", "version": "1.0.24"}, f)
    config = {"schema": 1, "settings": {}, "environments": [], "versions": [{
        "id": "v1", "label": "sem versão", "executable": exe, "os": "linux", "port": None,
        "createdAt": 1, "managed": True, "detected": None}]}
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump(config, f)
    return data


def one_run(program, root, installed, display, n):
    run = os.path.join(root, "run-%d" % n)
    os.makedirs(run)
    env = dict(os.environ)
    env["MORVANE_HOME"] = make_library(run, installed)
    env["HOME"] = os.path.join(run, "home")
    env["XDG_DATA_HOME"] = os.path.dirname(installed)
    env["XDG_CACHE_HOME"] = os.path.join(run, "cache")
    env["XDG_CONFIG_HOME"] = os.path.join(run, "config")
    env.pop("APPDATA", None)
    log = open(os.path.join(run, "stderr"), "w+")
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=log,
                            start_new_session=True)
    try:
        started = time.monotonic()
        time.sleep(1.0)  # the scenario itself: the user closes the window one second in
        deadline = started + WAIT
        while True:
            check(proc.poll() is None, "run %d: the program ended before it was closed" % n)
            wins = windows_of(proc.pid)
            if wins:
                break
            check(time.monotonic() < deadline, "run %d: no window appeared" % n)
            time.sleep(0.05)
        # Whether the adoption had already put its copy in place when the window closed.
        finished = os.path.isdir(os.path.join(env["MORVANE_HOME"], "webagent", "1.1.7"))
        for w in wins:
            display.close_window(w)
        status = proc.wait(timeout=WAIT)
        log.seek(0)
        text = log.read()
        check(status == 0, "run %d: exit status %d\n%s" % (n, status, text))
        for mark in CRASH_MARKS:
            check(mark not in text, "run %d: %s\n%s" % (n, mark, text))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
        log.close()
    shutil.rmtree(run, ignore_errors=True)
    return not finished


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def main():
    program = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    display = Display()
    root = tempfile.mkdtemp(prefix="morvane-close-")
    try:
        # An installed copy big enough that adopting it is still under way at the close.
        installed = os.path.join(root, "xdg", "web-agent")
        os.makedirs(installed)
        exe = os.path.join(installed, "web-agent")
        with open(exe, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(exe, 0o755)
        with open(os.path.join(installed, "package.json"), "w") as f:
            json.dump({"name": "web-agent", "version": "1.1.7"}, f)
        block = os.urandom(1 << 20)
        with open(os.path.join(installed, "payload.bin"), "wb") as f:
            for _ in range(128):
                f.write(block)
        resources = os.path.join(installed, "resources")
        os.makedirs(resources)
        for i in range(20000):
            with open(os.path.join(resources, "r%05d.txt" % i), "w") as f:
                f.write("recurso %d\n" % i)
        mid_sync = 0
        for n in range(runs):
            mid_sync += one_run(program, root, installed, display, n)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("%d runs closed cleanly, %d of them while the sync was still adopting" % (runs, mid_sync))


if __name__ == "__main__":
    main()
