#!/usr/bin/env python3
"""Writes an archive whose entries try to reach outside the folder it is unpacked into.

usage: hostile_archive.py KIND OUT OUTSIDE
  zip-dotdot        a web-agent plus "../escaped-zip" and "../../escaped-zip"
  zip-link-out      a web-agent plus "outlink", a symbolic link to OUTSIDE
  zip-through-link  "outlink" -> OUTSIDE, then "outlink/through-zip" written through it
  tar-dotdot        a web-agent plus "./../escaped-tar" and an absolute "/tmp/..." entry
  tar-through-link  "opt/outlink" -> OUTSIDE, then "opt/outlink/through-tar"
  tar-special       pipes named web-agent and package.json and a device beside a real agent
                    in "bin" (version 1.7.2 in bin/resources/package.json)
  tar-special-app   T.app whose Contents/Info.plist is a pipe (version 1.7.3)
  tar-setid         a set-uid web-agent, a set-gid folder and a set-id package.json (1.7.4),
                    owned by uid and gid 4321
  tar-locked        no agent; a read-only folder and a folder with mode 000, each with a file
  tar-sealed        the agent (1.7.5) inside a folder with mode 000
  zip-setid         a set-uid web-agent and package.json (1.7.6)
OUTSIDE is unused by the kinds that do not link out.
"""
import io
import os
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


def tar_special(t, name, kind, mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.devmajor, info.devminor = (1, 3) if kind == tarfile.CHRTYPE else (0, 0)
    info.mtime = int(time.time())
    t.addfile(info)


def tar_dir(t, name, mode, owner=0):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = mode
    info.uid = info.gid = owner
    info.mtime = int(time.time())
    t.addfile(info)


def tar_owned(t, name, data, mode, owner):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.uid = info.gid = owner
    info.uname = info.gname = ""
    info.mtime = int(time.time())
    t.addfile(info, io.BytesIO(data))


def package(version):
    return b'{"name": "web-agent", "version": "' + version.encode() + b'"}\n'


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
            elif kind == "zip-setid":
                zip_file(z, "web-agent", AGENT, 0o104755)
                zip_file(z, "package.json", package("1.7.6"), 0o106644)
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
            elif kind == "tar-special":
                tar_special(t, "./opt/web-agent/web-agent", tarfile.FIFOTYPE, 0o755)
                tar_special(t, "./opt/web-agent/package.json", tarfile.FIFOTYPE)
                if os.geteuid() == 0:  # only root may make a device
                    tar_special(t, "./opt/web-agent/null", tarfile.CHRTYPE)
                tar_file(t, "./opt/web-agent/bin/web-agent", AGENT)
                tar_special(t, "./opt/web-agent/bin/package.json", tarfile.FIFOTYPE)
                tar_file(t, "./opt/web-agent/bin/resources/package.json", package("1.7.2"), 0o644)
            elif kind == "tar-special-app":
                tar_special(t, "./T.app/Contents/Info.plist", tarfile.FIFOTYPE)
                tar_file(t, "./T.app/Contents/MacOS/web-agent", AGENT)
                tar_file(t, "./T.app/Contents/Resources/package.json", package("1.7.3"), 0o644)
            elif kind == "tar-setid":
                tar_dir(t, "./opt", 0o2755, 4321)
                tar_dir(t, "./opt/web-agent", 0o6755, 4321)
                tar_owned(t, "./opt/web-agent/web-agent", AGENT, 0o4755, 4321)
                tar_owned(t, "./opt/web-agent/package.json", package("1.7.4"), 0o6644, 4321)
            elif kind == "tar-locked":
                tar_dir(t, "./docs", 0o555)
                tar_file(t, "./docs/readme.txt", b"x", 0o444)
                tar_dir(t, "./sealed", 0o000)
                tar_file(t, "./sealed/inner.txt", b"x", 0o644)
            elif kind == "tar-sealed":
                tar_dir(t, "./sealed", 0o000)
                tar_file(t, "./sealed/web-agent", AGENT)
                tar_file(t, "./sealed/package.json", package("1.7.5"), 0o644)
            elif kind == "tar-through-link":
                tar_file(t, "./opt/web-agent/web-agent", AGENT)
                tar_link(t, "./opt/outlink", outside)
                tar_file(t, "./opt/outlink/through-tar", b"x")
            else:
                raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    main()
