// Builders of WebAgent installers and archives with the real packaging tools, for the library tests
// and the benchmark. Everything is made at run time inside a temporary folder.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

extern char** environ;

namespace morvane::fixtures {

namespace fs = std::filesystem;

// A fresh temporary folder, removed with everything in it.
using TempDir = morvane::testing::ScratchDir;

// Runs a program with its arguments (no shell), output discarded; returns its exit code.
inline int run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void must_run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
    if (run(argv, cwd) != 0) throw std::runtime_error("fixture command failed: " + argv[0]);
}

inline bool have_tool(const std::string& name) {
    return run({"sh", "-c", "command -v \"$1\" >/dev/null", "sh", name}) == 0;
}

inline void write_file(const fs::path& p, const std::string& content, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    if (executable) {
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string package_json(const std::string& version) {
    return "{\n  \"name\": \"web-agent\",\n  \"version\": \"" + version + "\"\n}\n";
}

// A stand-in WebAgent: a small shell script named `exe_name`, its package.json when a version is
// given, and the named companion files. Returns the executable's path.
inline fs::path make_agent(const fs::path& folder, const std::optional<std::string>& version,
                           const std::vector<std::string>& companions = {},
                           const std::string& exe_name = "web-agent") {
    fs::path exe = folder / exe_name;
    write_file(exe, "#!/bin/sh\nexit 0\n", true);
    if (version) write_file(folder / "package.json", package_json(*version));
    for (const auto& c : companions) write_file(folder / c, "companion " + c + "\n");
    return exe;
}

// A .deb made by dpkg-deb -b holding `payload` under /opt/web-agent.
inline fs::path build_deb(const fs::path& work, const fs::path& payload, const fs::path& out,
                          const std::string& package_version = "1.0") {
    fs::path root = work / "deb-root";
    fs::create_directories(root / "opt");
    fs::copy(payload, root / "opt" / "web-agent", fs::copy_options::recursive);
    write_file(root / "DEBIAN" / "control", "Package: web-agent\nVersion: " + package_version +
                                                "\nArchitecture: all\nMaintainer: Test <test@example.com>\n"
                                                "Description: test agent\n");
    must_run({"dpkg-deb", "-Zgzip", "-z1", "--root-owner-group", "-b", root.string(), out.string()});
    fs::remove_all(root);
    return out;
}

// A .zip made by bsdtar from the content of `folder`.
inline fs::path build_zip(const fs::path& folder, const fs::path& out, bool store_only = false) {
    std::vector<std::string> argv{"bsdtar", "--format", "zip"};
    if (store_only) argv.insert(argv.end(), {"--options", "zip:compression=store"});
    argv.insert(argv.end(), {"-cf", out.string(), "-C", folder.string(), "."});
    must_run(argv);
    return out;
}

// An .msi made by wixl installing web-agent.exe and package.json under ProgramFiles/<dir_name>.
// `dir_name` may hold several levels separated by "/" (each becomes its own folder entry).
inline fs::path build_msi(const fs::path& work, const std::optional<std::string>& version,
                          const fs::path& out, const std::vector<std::string>& dir_names = {"web-agent"}) {
    fs::create_directories(work);
    write_file(work / "web-agent.exe", "#!/bin/sh\nexit 0\n", true);
    write_file(work / "package.json", package_json(version.value_or("0.0.1")));
    std::string open, close;
    int n = 0;
    for (const auto& d : dir_names) {
        open += "<Directory Id=\"D" + std::to_string(n++) + "\" Name=\"" + d + "\">";
        close += "</Directory>";
    }
    std::string wxs = R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="WebAgent" Language="1033" Version="1.0.0" Manufacturer="Test"
           UpgradeCode="6A0B8E0C-2B5C-4F6E-9F43-1E0B6C9D1A01">
    <Package InstallerVersion="200" Compressed="yes" />
    <Media Id="1" Cabinet="agent.cab" EmbedCab="yes" />
    <Directory Id="TARGETDIR" Name="SourceDir"><Directory Id="ProgramFilesFolder">)" +
                      open + R"(
      <Component Id="Main" Guid="6A0B8E0C-2B5C-4F6E-9F43-1E0B6C9D1A02">
        <File Id="exe" Name="web-agent.exe" Source="web-agent.exe" />
        <File Id="pkg" Name="package.json" Source="package.json" />
      </Component>)" + close +
                      R"(</Directory></Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Main" /></Feature>
  </Product>
</Wix>
)";
    write_file(work / "agent.wxs", wxs);
    must_run({"wixl", "-o", out.string(), (work / "agent.wxs").string()}, work);
    return out;
}

// An .rpm made by rpmbuild holding `payload` under /opt/web-agent, plus an optional symbolic
// link (name inside the payload folder, target as given).
inline fs::path build_rpm(const fs::path& work, const fs::path& payload, const fs::path& out,
                          const std::optional<std::pair<std::string, std::string>>& link = std::nullopt) {
    fs::create_directories(work);
    std::string link_line =
        link ? "ln -s '" + link->second + "' %{buildroot}/opt/web-agent/" + link->first + "\n" : "";
    write_file(work / "agent.spec",
               "Name: web-agent\nVersion: 1.0\nRelease: 1\nSummary: test agent\nLicense: MIT\n"
               "BuildArch: noarch\n%description\ntest agent\n%install\n"
               "mkdir -p %{buildroot}/opt/web-agent\n"
               "cp -a %{payload}/. %{buildroot}/opt/web-agent/\n" +
                   link_line + "%files\n/opt/web-agent\n");
    must_run({"rpmbuild", "-bb", "--define", "_topdir " + (work / "top").string(), "--define",
              "payload " + payload.string(), "--define", "__os_install_post %{nil}", "--define",
              "_build_id_links none", (work / "agent.spec").string()});
    for (auto& e : fs::recursive_directory_iterator(work / "top" / "RPMS")) {
        if (e.path().extension() == ".rpm") {
            fs::rename(e.path(), out);
            return out;
        }
    }
    throw std::runtime_error("rpmbuild made no package");
}

#ifdef MORVANE_SOURCE_DIR
// Hostile archives, written by tests/support/hostile_archive.py: "zip-dotdot", "zip-link-out",
// "zip-through-link", "tar-dotdot", "tar-through-link". `outside` is where a link points.
inline fs::path build_hostile(const std::string& kind, const fs::path& out, const fs::path& outside) {
    fs::path script = fs::path(MORVANE_SOURCE_DIR) / "tests" / "support" / "hostile_archive.py";
    must_run({"python3", script.string(), kind, out.string(), outside.string()});
    return out;
}
#endif

// A .deb whose data.tar is the given tar file, assembled with ar (dpkg-deb -b would refuse it).
inline fs::path build_deb_from_tar(const fs::path& work, const fs::path& data_tar, const fs::path& out) {
    fs::path dir = work / "deb-parts";
    fs::create_directories(dir / "control");
    write_file(dir / "debian-binary", "2.0\n");
    write_file(dir / "control" / "control",
               "Package: web-agent\nVersion: 1.0\nArchitecture: all\n"
               "Maintainer: Test <test@example.com>\nDescription: test\n");
    must_run(
        {"bsdtar", "-czf", (dir / "control.tar.gz").string(), "-C", (dir / "control").string(), "./control"});
    fs::copy_file(data_tar, dir / "data.tar");
    must_run({"ar", "rc", out.string(), "debian-binary", "control.tar.gz", "data.tar"}, dir);
    fs::remove_all(dir);
    return out;
}

}  // namespace morvane::fixtures
