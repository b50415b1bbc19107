// Real imports into a library folder, from installers and archives built with the real tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "library.hpp"
#include "library_fixtures.hpp"
#include "locale_guard.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every entry under the folder, as paths relative to it (links not followed).
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::exists(folder, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        out.insert(it->path().lexically_relative(folder).string());
    }
    return out;
}

bool has_staging(const fs::path& library) {
    std::error_code ec;
    if (!fs::exists(library, ec)) return false;
    for (auto& e : fs::directory_iterator(library)) {
        if (e.path().filename().string().starts_with(".importando-")) return true;
    }
    return false;
}

class LibraryImport : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path library = tmp.path() / "data" / "webagent";
    fs::path sources = tmp.path() / "sources";
    fs::path work = tmp.path() / "work";
    void SetUp() override {
        fs::create_directories(sources);
        fs::create_directories(work);
    }
};

// A .deb built by dpkg-deb lands in its version's folder with its companions; importing the
// same package again reuses that folder and leaves no staging folder.
TEST_F(LibraryImport, DebIsUnpackedAndReimportReuses) {
    fixtures::make_agent(work / "payload", "1.3.0", {"libagent.so"});
    fs::path deb = fixtures::build_deb(work, work / "payload", sources / "agent.deb");

    auto first = import_to_library(deb, library);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->executable, library / "1.3.0" / "opt" / "web-agent" / "web-agent");
    EXPECT_EQ(first->detected, "1.3.0");
    EXPECT_FALSE(first->reused);
    EXPECT_TRUE(fs::exists(library / "1.3.0" / "opt" / "web-agent" / "libagent.so"));

    auto second = import_to_library(deb, library);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->executable, first->executable);
    EXPECT_TRUE(second->reused);
    EXPECT_FALSE(has_staging(library));
    EXPECT_EQ(listing(library).count("1.3.0"), 1u);
}

// A .zip made by bsdtar, an .msi made by wixl and an .rpm made by rpmbuild each land in the
// folder of the version their package.json names; upper-case extensions count the same.
TEST_F(LibraryImport, ZipMsiAndRpmAreUnpacked) {
    fixtures::make_agent(work / "zip", "1.4.0", {"resources.pak"});
    fs::path zip = fixtures::build_zip(work / "zip", sources / "AGENT.ZIP");
    auto from_zip = import_to_library(zip, library);
    ASSERT_TRUE(from_zip) << from_zip.error().text();
    EXPECT_EQ(from_zip->executable, library / "1.4.0" / "web-agent");
    EXPECT_TRUE(fs::exists(library / "1.4.0" / "resources.pak"));

    fs::path msi = fixtures::build_msi(work / "msi", "1.2.3", sources / "setup.msi");
    auto from_msi = import_to_library(msi, library);
    ASSERT_TRUE(from_msi) << from_msi.error().text();
    EXPECT_EQ(from_msi->detected, "1.2.3");
    EXPECT_EQ(from_msi->executable.filename(), "web-agent.exe");
    EXPECT_EQ(*from_msi->executable.lexically_relative(library).begin(), "1.2.3");

    fixtures::make_agent(work / "rpm-payload", "1.5.1");
    fs::path rpm = fixtures::build_rpm(work / "rpm", work / "rpm-payload", sources / "agent.rpm");
    auto from_rpm = import_to_library(rpm, library);
    ASSERT_TRUE(from_rpm) << from_rpm.error().text();
    EXPECT_EQ(from_rpm->executable, library / "1.5.1" / "opt" / "web-agent" / "web-agent");
    EXPECT_FALSE(has_staging(library));
}

// The installer's kind does not depend on the user's locale: under Turkish rules "ZIP" and "MSI"
// would lower-case with a dotless i.
TEST_F(LibraryImport, UpperCaseExtensionsUnderATurkishLocale) {
    fixtures::make_agent(work / "zip", "1.4.1");
    fs::path zip = fixtures::build_zip(work / "zip", sources / "PACOTE.ZIP");
    fs::path msi = fixtures::build_msi(work / "msi", "1.2.4", sources / "SETUP.MSI");
    testing::LocaleGuard turkish("tr_TR");
    ASSERT_TRUE(turkish.ok()) << "ICU has no Turkish locale";

    auto from_zip = import_to_library(zip, library);
    ASSERT_TRUE(from_zip) << from_zip.error().text();
    EXPECT_EQ(from_zip->executable, library / "1.4.1" / "web-agent");
    auto from_msi = import_to_library(msi, library);
    ASSERT_TRUE(from_msi) << from_msi.error().text();
    EXPECT_EQ(from_msi->detected, "1.2.4");
    EXPECT_FALSE(has_staging(library));
}

// A .msi whose unpacked executable carries no version takes the version from its parent folder.
TEST_F(LibraryImport, MsiWithoutVersionTakesItFromTheFolderName) {
    fs::create_directories(sources / "web-agent-1.0.24");
    fs::path msi =
        fixtures::build_msi(work / "msi", std::nullopt, sources / "web-agent-1.0.24" / "setup.msi");
    // The package.json holds 0.0.1, whose major 0 is not taken.
    auto imported = import_to_library(msi, library);
    ASSERT_TRUE(imported) << imported.error().text();
    EXPECT_EQ(imported->detected, "1.0.24");
    EXPECT_TRUE(fs::exists(library / "1.0.24"));
}

// A folder is copied whole; a bare executable brings its folder along up to 200 entries, and
// comes alone from a bigger folder.
TEST_F(LibraryImport, FolderAndExecutableWithCompanions) {
    fixtures::make_agent(sources / "folder", "1.1.0", {"a.dll", "b.dat"});
    fs::create_directories(sources / "folder" / "locales");
    fixtures::write_file(sources / "folder" / "locales" / "pt-BR.pak", "x");
    auto from_folder = import_to_library(sources / "folder", library);
    ASSERT_TRUE(from_folder) << from_folder.error().text();
    EXPECT_EQ(from_folder->executable, library / "1.1.0" / "web-agent");
    EXPECT_TRUE(fs::exists(library / "1.1.0" / "locales" / "pt-BR.pak"));

    struct Case {
        int entries;
        bool whole_folder;
    };
    for (Case c : {Case{12, true}, Case{200, true}, Case{201, false}}) {
        SCOPED_TRACE(c.entries);
        std::string version = "1.9." + std::to_string(c.entries);
        fs::path dir = sources / ("exe-" + std::to_string(c.entries));
        fs::path exe = fixtures::make_agent(dir, version);
        for (int i = 2; i < c.entries; ++i) fixtures::write_file(dir / ("f" + std::to_string(i)), "x");
        auto imported = import_to_library(exe, library);
        ASSERT_TRUE(imported) << imported.error().text();
        // Alone, the executable leaves its package.json behind and with it its version.
        fs::path folder =
            c.whole_folder ? library / version : library / ("sem-versao-" + file_md5_hex(exe)->substr(0, 8));
        EXPECT_EQ(imported->executable, folder / "web-agent");
        EXPECT_EQ(listing(folder).size(), c.whole_folder ? static_cast<size_t>(c.entries) : 1u);
    }
}

// Formats that cannot be unpacked are refused with their fixed texts and leave nothing behind.
TEST_F(LibraryImport, RefusedFormats) {
    fixtures::write_file(sources / "agent.pkg", "xar!");
    fixtures::write_file(sources / "agent.7z", "7z");
    fixtures::write_file(sources / "garbage.exe", std::string(4096, '\x7f'));
    // A .exe that tar reads fine but that holds no WebAgent and no Nullsoft marker.
    fixtures::write_file(work / "readme-only" / "readme.txt", "hello");
    fixtures::build_zip(work / "readme-only", sources / "setup.exe");

    auto pkg = import_to_library(sources / "agent.pkg", library);
    ASSERT_FALSE(pkg);
    EXPECT_EQ(pkg.error().kind, LibraryError::Kind::Unsupported);
    EXPECT_EQ(pkg.error().first, kPkgText);

    auto seven = import_to_library(sources / "agent.7z", library);
    ASSERT_FALSE(seven);
    EXPECT_EQ(seven.error().text(),
              "formato não suportado nesta plataforma: " + path_text(sources / "agent.7z"));

    auto garbage = import_to_library(sources / "garbage.exe", library);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind, LibraryError::Kind::Extract);
    EXPECT_EQ(garbage.error().first, kExeLabel);
    EXPECT_FALSE(garbage.error().second.empty());

    auto unknown = import_to_library(sources / "setup.exe", library);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, LibraryError::Kind::Unsupported);
    EXPECT_EQ(unknown.error().first, kUnknownExeText);

    auto missing = import_to_library(sources / "nowhere.zip", library);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "arquivo não encontrado: " + path_text(sources / "nowhere.zip"));

    EXPECT_TRUE(listing(library).empty());
}

// A Nullsoft installer is not run here: the import fails with the installer's Extract text.
TEST_F(LibraryImport, NullsoftInstallerGivesItsExtractError) {
    fs::path ran = tmp.path() / "installer-ran";
    fixtures::write_file(sources / "setup.exe",
                         "#!/bin/sh\n# Nullsoft Install System\ntouch '" + ran.string() + "'\n", true);
    auto imported = import_to_library(sources / "setup.exe", library);
    ASSERT_FALSE(imported);
    EXPECT_EQ(
        imported.error().text(),
        "falha ao extrair o instalador .exe: nem o tar do Windows nem a instalação silenciosa deixaram um "
        "web-agent.exe na pasta");
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(has_staging(library));
}

// A tool that fails reports its label and its error output, and leaves the library clean.
TEST_F(LibraryImport, BrokenPackageReportsTheToolsError) {
    fixtures::write_file(sources / "broken.deb", "not a debian package");
    auto imported = import_to_library(sources / "broken.deb", library);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().kind, LibraryError::Kind::Extract);
    EXPECT_EQ(imported.error().first, kDebLabel);
    EXPECT_THAT(imported.error().second, HasSubstr("dpkg-deb"));
    EXPECT_TRUE(listing(library).empty());
}

// A known version the library holds is returned without looking at the source at all.
TEST_F(LibraryImport, KnownVersionInTheLibraryIsReused) {
    fs::path exe = fixtures::make_agent(library / "1.0.24", "1.0.24");
    auto imported = import_to_library_as(sources / "never-downloaded.msi", library, AgentVersion{1, 0, 24});
    ASSERT_TRUE(imported) << imported.error().text();
    EXPECT_EQ(*imported, (ImportedAgent{exe, "1.0.24", true}));
}

// An executable already inside the library is taken where it lies.
TEST_F(LibraryImport, ImportInPlace) {
    fs::path exe = fixtures::make_agent(library / "mine" / "bin", "1.6.0");
    auto before = listing(library);
    auto imported = import_to_library(exe, library);
    ASSERT_TRUE(imported) << imported.error().text();
    EXPECT_EQ(*imported, (ImportedAgent{exe, "1.6.0", true}));
    EXPECT_EQ(listing(library), before);
}

// An executable six folders deep is found; seven deep is not.
TEST_F(LibraryImport, SearchDepthOfSix) {
    fs::path six = work / "six" / "1" / "2" / "3" / "4" / "5" / "6";
    fixtures::make_agent(six, "1.2.6");
    auto found = import_to_library(fixtures::build_zip(work / "six", sources / "six.zip"), library);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->detected, "1.2.6");

    fixtures::make_agent(work / "seven" / "1" / "2" / "3" / "4" / "5" / "6" / "7", "1.2.7");
    auto missed = import_to_library(fixtures::build_zip(work / "seven", sources / "seven.zip"), library);
    ASSERT_FALSE(missed);
    EXPECT_EQ(missed.error().kind, LibraryError::Kind::NoExecutable);
}

// Without any version the folder is named by the executable's MD5; the same executable
// imported again finds that folder.
TEST_F(LibraryImport, NoVersionFolderIsNamedByDigest) {
    fs::path exe = fixtures::make_agent(work / "bare", std::nullopt);
    auto digest = file_md5_hex(exe);
    ASSERT_TRUE(digest);
    fs::path zip = fixtures::build_zip(work / "bare", sources / "agent.zip");

    auto first = import_to_library(zip, library);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->executable, library / ("sem-versao-" + digest->substr(0, 8)) / "web-agent");
    EXPECT_EQ(first->detected, std::nullopt);
    EXPECT_FALSE(first->reused);

    auto second = import_to_library(zip, library);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->executable, first->executable);
    EXPECT_TRUE(second->reused);
}

// ---- Running the tools ----

// A tool's failure carries its label and its trimmed error output (bytes that are not UTF-8
// replaced); one that cannot start carries the system's words; its input is empty.
TEST(RunTool, OutcomesAndErrorText) {
    auto sh = [](std::string script) { return ToolCommand{{{"sh", {"-c", std::move(script)}}}, {}}; };
    EXPECT_TRUE(run_tool(kZipLabel, sh("cat; echo ignored")));
    EXPECT_TRUE(run_tool(kZipLabel, ToolCommand{{{"cat", {}}}, {}}));

    auto silent = run_tool(kMsiLabel, sh("exit 3"));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().text(), "falha ao extrair o .msi: ");

    auto noisy = run_tool(kDebLabel, sh("printf '  \\n ruim\\377 \\n' >&2; exit 1"));
    ASSERT_FALSE(noisy);
    EXPECT_EQ(noisy.error().second, "ruim\xEF\xBF\xBD");

    auto missing = run_tool(kRpmLabel, ToolCommand{{{"no-such-tool-here", {}}}, {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().first, kRpmLabel);
    EXPECT_EQ(missing.error().second, std::strerror(ENOENT));
}

// Every step of a pipeline counts, and the working folder is the one asked for.
TEST(RunTool, PipelineAndWorkingFolder) {
    TempDir tmp;
    ToolCommand fails_first{{{"sh", {"-c", "echo broken >&2; exit 2"}}, {"cat", {}}}, {}};
    auto first = run_tool(kRpmLabel, fails_first);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().second, "broken");

    ToolCommand piped{{{"printf", {"hello"}}, {"sh", {"-c", "cat > got.txt"}}}, tmp.path()};
    ASSERT_TRUE(run_tool(kRpmLabel, piped));
    EXPECT_EQ(fixtures::read_file(tmp.path() / "got.txt"), "hello");
}

// ---- Hostile archives ----

class HostileImport : public LibraryImport {
protected:
    fs::path outside = tmp.path() / "outside";
    void SetUp() override {
        LibraryImport::SetUp();
        fs::create_directories(outside);
        fs::create_directories(library);
        fixtures::make_agent(library / "1.0.0", "1.0.0");
        m_library_before = listing(library);
        m_top_before = top_level();
    }
    std::set<std::string> top_level() const {
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(tmp.path())) out.insert(e.path().filename().string());
        return out;
    }
    // Nothing was written beside the library, above it or where the links point, and the library
    // holds what it held before.
    void expect_contained() const {
        EXPECT_TRUE(listing(outside).empty());
        EXPECT_EQ(top_level(), m_top_before);
        EXPECT_TRUE(listing(tmp.path() / "data").size() == m_library_before.size() + 1);
        EXPECT_EQ(listing(library), m_library_before);
    }
    std::set<std::string> m_library_before, m_top_before;
};

// Entries with ".." steps or absolute names are not written outside the staging folder.
TEST_F(HostileImport, DotDotEntriesStayInside) {
    auto zip =
        import_to_library(fixtures::build_hostile("zip-dotdot", sources / "dotdot.zip", outside), library);
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().first, kZipLabel);
    EXPECT_THAT(zip.error().second, HasSubstr(".."));
    expect_contained();

    fs::path tar = fixtures::build_hostile("tar-dotdot", work / "dotdot.tar", outside);
    auto deb = import_to_library(fixtures::build_deb_from_tar(work, tar, sources / "dotdot.deb"), library);
    ASSERT_FALSE(deb);
    EXPECT_EQ(deb.error().first, kDebLabel);
    EXPECT_THAT(deb.error().second, HasSubstr(".."));
    expect_contained();
}

// An entry written through a link that an earlier entry made is refused by the tool.
TEST_F(HostileImport, WritingThroughALinkIsRefused) {
    auto zip = import_to_library(
        fixtures::build_hostile("zip-through-link", sources / "through.zip", outside), library);
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().first, kZipLabel);
    expect_contained();

    fs::path tar = fixtures::build_hostile("tar-through-link", work / "through.tar", outside);
    auto deb = import_to_library(fixtures::build_deb_from_tar(work, tar, sources / "through.deb"), library);
    ASSERT_FALSE(deb);
    EXPECT_EQ(deb.error().first, kDebLabel);
    expect_contained();
}

// A package that unpacks cleanly but leaves links leading out is placed without those links;
// links that stay inside are kept.
TEST_F(HostileImport, LinksLeadingOutAreDropped) {
    auto zip =
        import_to_library(fixtures::build_hostile("zip-link-out", sources / "link.zip", outside), library);
    ASSERT_TRUE(zip) << zip.error().text();
    EXPECT_EQ(zip->executable, library / "1.7.0" / "web-agent");
    EXPECT_FALSE(fs::exists(fs::symlink_status(library / "1.7.0" / "outlink")));
    EXPECT_TRUE(listing(outside).empty());

    fixtures::make_agent(work / "payload", "1.8.0");
    fs::path rpm = fixtures::build_rpm(work / "rpm", work / "payload", sources / "link.rpm",
                                       std::pair<std::string, std::string>{"outlink", "../../../../.."});
    auto from_rpm = import_to_library(rpm, library);
    ASSERT_TRUE(from_rpm) << from_rpm.error().text();
    fs::path placed = library / "1.8.0" / "opt" / "web-agent";
    EXPECT_EQ(from_rpm->executable, placed / "web-agent");
    EXPECT_FALSE(fs::exists(fs::symlink_status(placed / "outlink")));

    fs::path inner = work / "inner-link";
    fixtures::make_agent(inner, "1.8.1");
    fs::create_symlink("package.json", inner / "package.link");
    fs::create_symlink("/etc/hostname", inner / "system.link");
    auto kept = import_to_library(fixtures::build_zip(inner, sources / "inner.zip"), library);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_TRUE(fs::is_symlink(library / "1.8.1" / "package.link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(library / "1.8.1" / "system.link")));
    EXPECT_FALSE(has_staging(library));
    EXPECT_TRUE(listing(outside).empty());
    EXPECT_EQ(top_level(), m_top_before);
}

// msiextract keeps ".." folder names of an .msi inside the folder it extracts into (it re-roots
// the resolved path there, so the import may also find nothing when that path is deep).
TEST_F(HostileImport, MsiDotDotFoldersStayInside) {
    fs::path msi = fixtures::build_msi(work / "msi", "1.2.9", sources / "dotdot.msi", {"..", "..", ".."});
    auto imported = import_to_library(msi, library);
    if (imported) {
        EXPECT_EQ(*imported->executable.lexically_relative(library).begin(), "1.2.9");
        fs::remove_all(library / "1.2.9");
    }
    expect_contained();
}

}  // namespace
}  // namespace morvane
