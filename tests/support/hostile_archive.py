#!/usr/bin/env python3
"""Writes an archive whose entries try to reach outside the folder it is unpacked into.

usage: hostile_archive.py KIND OUT OUTSIDE
  zip-dotdot        a web-agent plus "../escaped-zip" and "../../escaped-zip"
  zip-link-out      a web-agent plus "outlink", a symbolic link to OUTSIDE
  zip-through-link  "outlink" -> OUTSIDE, then "outlink/through-zip" written through it
  tar-dotdot        a web-agent plus "./../escaped-tar" and an absolute "/tmp/..." entry
  tar-through-link  "opt/outlink" -> OUTSIDE, then "opt/outlink/through-tar"
"""
import io
import sys
import tarfile
import time
import zipfile

AGENT = b"#!/bin/sh\nexit 0\n"
PACKAGE = b'{"name": "web-agent", "version": "1.7.0"}\n'


def zip_file(z, name, data, mode=0o100755):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = mode << 16
    z.writestr(info, data)


def zip_link(z, name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = 0o120777 << 16
    z.writestr(info, target)


def tar_file(t, name, data, mode=0o755):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.mtime = int(time.time())
    t.addfile(info, io.BytesIO(data))


def tar_link(t, name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    info.mtime = int(time.time())
    t.addfile(info)


def main():
    kind, out, outside = sys.argv[1], sys.argv[2], sys.argv[3]
    if kind.startswith("zip"):
        with zipfile.ZipFile(out, "w") as z:
            if kind == "zip-dotdot":
                zip_file(z, "web-agent", AGENT)
                zip_file(z, "package.json", PACKAGE, 0o100644)
                zip_file(z, "../escaped-zip", b"x")
                zip_file(z, "../../escaped-zip", b"x")
            elif kind == "zip-link-out":
                zip_file(z, "web-agent", AGENT)
                zip_file(z, "package.json", PACKAGE, 0o100644)
                zip_link(z, "outlink", outside)
            elif kind == "zip-through-link":
                zip_file(z, "web-agent", AGENT)
                zip_link(z, "outlink", outside)
                zip_file(z, "outlink/through-zip", b"x")
            else:
                raise SystemExit("unknown kind " + kind)
    else:
        with tarfile.open(out, "w", format=tarfile.GNU_FORMAT) as t:
            if kind == "tar-dotdot":
                tar_file(t, "./opt/web-agent/web-agent", AGENT)
                tar_file(t, "./../escaped-tar", b"x")
                tar_file(t, "./../../escaped-tar", b"x")
                tar_file(t, outside + "/absolute-tar", b"x")
            elif kind == "tar-through-link":
                tar_file(t, "./opt/web-agent/web-agent", AGENT)
                tar_link(t, "./opt/outlink", outside)
                tar_file(t, "./opt/outlink/through-tar", b"x")
            else:
                raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    main()
