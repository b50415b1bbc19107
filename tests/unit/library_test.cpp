// Pure parts of the library: query texts and their output, versions in path names, the commands
// that unpack each installer, the install folders and the digest.
#include "library.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Every kind of single quote PowerShell reads is doubled; other text is untouched.
TEST(PowershellQuoting, DoublesEverySingleQuote) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "C:\\Agents\\web-agent.exe", "C:\\Agents\\web-agent.exe"},
        {"apostrophe", "C:\\d'Ávila\\web-agent.exe", "C:\\d''Ávila\\web-agent.exe"},
        {"typographic quotes", "a\u2018b\u2019c\u201Ad\u201Be",
         "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be"},
        {"double quote untouched", "a\"b\u201Cc", "a\"b\u201Cc"},
        {"two in a row", "''", "''''"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(powershell_quoted(c.in), c.out) << c.name;
}

// The two queries name the path between single quotes, apostrophes doubled, in their order.
TEST(PowershellQuoting, QueriesCarryThePreparedPath) {
    auto queries = version_queries(fs::path("/agents/d'Ávila/web-agent.exe"));
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0],
              "(Get-Item -LiteralPath '/agents/d''Ávila/web-agent.exe').VersionInfo | ForEach-Object { "
              "$_.ProductVersion; $_.FileVersion }");
    EXPECT_EQ(queries[1],
              "(Get-Item -LiteralPath '/agents/d''Ávila/web-agent.exe').VersionInfo.ProductVersionRaw");
}

// A query gives the first version of its output (stdout, line feed, stderr) unless its major is 0.
TEST(QueryOutput, FirstVersionWithMajorNotZero) {
    struct Case {
        const char* name;
        std::string out;
        std::string err;
        std::optional<AgentVersion> expected;
    };
    const Case cases[] = {
        {"product and file version", "1.0.24.0\r\n1.0.24.0\r\n", "", AgentVersion{1, 0, 24}},
        {"zero version gives nothing", "0.0.0.0\r\n1.2.3\r\n", "", std::nullopt},
        {"raw version object",
         "\r\nMajor  Minor  Build  Revision\r\n-----  -----  -----  --------\r\n1      1      2      0\r\n",
         "", std::nullopt},
        {"only in stderr", "", "versão 2.1.0", AgentVersion{2, 1, 0}},
        {"stdout ends without line feed before stderr", "abc1.5", "0", AgentVersion{1, 5, 0}},
        {"nothing", "", "Get-Item : Cannot find path", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(version_from_query_output(c.out, c.err), c.expected) << c.name;
}

// Only a version with major 1 in the last four names of the path counts.
TEST(VersionFromPath, MajorOneInTheLastFourNames) {
    struct Case {
        const char* path;
        std::optional<AgentVersion> expected;
    };
    const Case cases[] = {
        {"/downloads/webagent-1.0.24/setup.msi", AgentVersion{1, 0, 24}},
        {"/downloads/web-agent-2.0.1.exe", std::nullopt},
        {"/a/1.1.0/b/c/d/web-agent.exe", std::nullopt},  // fifth name from the end
        {"/a/1.1.0/c/d/web-agent.exe", AgentVersion{1, 1, 0}},
        {"/x/web-agent-1.2/", AgentVersion{1, 2, 0}},
        {"/x/2.0.0/1.3.5/web-agent", AgentVersion{1, 3, 5}},
        {"/x/1.3.5/2.0.0/web-agent", AgentVersion{1, 3, 5}},
        {"/1.4.0/../web-agent", AgentVersion{1, 4, 0}},  // ".." has no name; the search goes on
        {"web-agent", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(version_from_path(c.path), c.expected) << c.path;
}

// Each installer is unpacked by argv alone into the staging folder; the source is absolute so
// that a name starting with "-" is never read as an option.
TEST(UnpackCommands, ArgumentsOneByOne) {
    fs::path staging = "/lib/.importando-5";
    fs::path src = "/in/a b;$(x).pkg";
    EXPECT_EQ(deb_command(src, staging),
              (ToolCommand{{{"dpkg-deb", {"-x", src.string(), staging.string()}}}, {}}));
    EXPECT_EQ(tar_command(src, staging),
              (ToolCommand{
                  {{tar_program(), {"--no-same-owner", "-xf", src.string(), "-C", staging.string()}}}, {}}));
    EXPECT_EQ(rpm_command(src, staging),
              (ToolCommand{{{"rpm2cpio", {src.string()}},
                            {tar_program(), {"--no-same-owner", "-xf", "-", "-C", staging.string()}}},
                           staging}));
    EXPECT_EQ(msiexec_command(src, staging),
              (ToolCommand{{{"msiexec", {"/a", src.string(), "/qn", "TARGETDIR=" + staging.string()}}}, {}}));
    EXPECT_EQ(msiextract_command(src, staging),
              (ToolCommand{{{"msiextract", {"-C", staging.string(), src.string()}}}, {}}));

    auto relative = deb_command("-rf.deb", staging);
    ASSERT_EQ(relative.steps.size(), 1u);
    EXPECT_EQ(relative.steps[0].args[1], (fs::current_path() / "-rf.deb").string());
}

// A relative staging folder is given to every tool as an absolute path, also where the tool runs
// in the staging folder itself.
TEST(UnpackCommands, StagingIsAbsolute) {
    const fs::path staging = "lib/.importando-5";
    const std::string absolute = (fs::current_path() / staging).string();
    const fs::path src = "/in/agent";
    for (const ToolCommand& command :
         {deb_command(src, staging), rpm_command(src, staging), tar_command(src, staging),
          msiexec_command(src, staging), msiextract_command(src, staging)}) {
        const auto& last = command.steps.back().args;
        const bool named = std::any_of(last.begin(), last.end(), [&](const std::string& a) {
            return a == absolute || a == "TARGETDIR=" + absolute;
        });
        EXPECT_TRUE(named) << command.steps.back().program;
        EXPECT_TRUE(command.working_folder.empty() || command.working_folder.is_absolute());
        for (const auto& a : last) EXPECT_NE(a, staging.string());
    }
}

// msiextract's first warning, without the logger's prefix, tells why it could not read a package.
TEST(MsiextractFailure, Table) {
    struct Case {
        std::string out;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"some notice\n", std::nullopt},
        {"\n** (msiextract:8248): WARNING **: 16:47:11.926: open failed for /t/a.msi\n\n\n"
         "** (msiextract:8248): CRITICAL **: 16:47:11.926: libmsi_query_new: assertion failed\n",
         "open failed for /t/a.msi"},
        {"(msiextract:1): CRITICAL **: assertion 'x' failed", "assertion 'x' failed"},
        {"** (msiextract:1): WARNING **: 01:02:03.004: ruim\xFF\n", "ruim\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(msiextract_failure(c.out), c.failure) << c.out;
}

// The install folders of each platform, in order, leaving out what the environment lacks.
TEST(InstallCandidates, PerPlatformOrder) {
    using P = std::vector<fs::path>;
    EXPECT_EQ(windows_install_candidates(std::nullopt, "C:/PF"),
              (P{fs::path("C:/PF") / "web-agent" / "web-agent.exe"}));
    EXPECT_EQ(windows_install_candidates("C:/L", std::nullopt),
              (P{fs::path("C:/L") / "Programs" / "web-agent" / "web-agent.exe",
                 fs::path("C:/L") / "Programs" / "WebAgent" / "web-agent.exe"}));
    EXPECT_TRUE(windows_install_candidates(std::nullopt, std::nullopt).empty());

    EXPECT_EQ(linux_install_candidates("/xdg", "/home/u"),
              (P{"/xdg/web-agent/web-agent", "/xdg/WebAgent/web-agent", "/opt/web-agent/web-agent"}));
    EXPECT_EQ(linux_install_candidates("relative", "/home/u"),
              (P{"/home/u/.local/share/web-agent/web-agent", "/home/u/.local/share/WebAgent/web-agent",
                 "/opt/web-agent/web-agent"}));
    EXPECT_EQ(linux_install_candidates(std::nullopt, std::nullopt), (P{"/opt/web-agent/web-agent"}));
}

// RFC 1321 test vectors.
TEST(Md5, KnownDigests) {
    auto md5 = [](std::string_view s) {
        return md5_digest({reinterpret_cast<const unsigned char*>(s.data()), s.size()});
    };
    EXPECT_EQ(md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

}  // namespace
}  // namespace morvane
