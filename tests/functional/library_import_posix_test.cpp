// Real imports into a library folder, from installers and archives built with the real tools.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <set>

#include "as_user.hpp"
#include "launcher.hpp"
#include "library.hpp"
#include "library_fixtures.hpp"
#include "locale_guard.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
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

// Entries under the folder that are neither files, folders nor links.
std::set<std::string> special_files(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const auto type = it->symlink_status().type();
        if (type != fs::file_type::regular && type != fs::file_type::directory &&
            type != fs::file_type::symlink)
            out.insert(it->path().lexically_relative(folder).string());
    }
    return out;
}

// Opens every pipe under the folder for writing and closes it again, which ends a read waiting on it.
void release_pipes(const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->symlink_status().type() != fs::file_type::fifo) continue;
        const int fd = ::open(it->path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
}

// Runs `work` on a thread. When it has not ended within 30 seconds it is counted as hung, and the
// pipes under `pipes` are released until it ends, so that the test itself never hangs.
template <class F>
auto without_hang(const fs::path& pipes, bool& hung, F work) {
    auto running = std::async(std::launch::async, work);
    hung = running.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
    for (int i = 0;
         hung && i < 600 && running.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
         ++i)
        release_pipes(pipes);
    return running.get();
}

// Set-uid or set-gid bits, or an owner other than this process's user, under the folder.
std::set<std::string> set_id_or_foreign(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if ((st.st_mode & (S_ISUID | S_ISGID)) != 0 || st.st_uid != ::geteuid() || st.st_gid != ::getegid())
            out.insert(it->path().lexically_relative(folder).string());
    }
    return out;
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
    // A test that fails may leave folders an archive locked.
    void TearDown() override { remove_tree(tmp.path()); }
};

// Works in another folder for one test.
class CurrentFolder {
public:
    explicit CurrentFolder(const fs::path& folder) : m_saved(fs::current_path()) { fs::current_path(folder); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;
    ~CurrentFolder() { fs::current_path(m_saved); }

private:
    fs::path m_saved;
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

    // The text is what the error carries: the fixed refusal, the path, or the tool's label (with
    // the tool's own words after it).
    struct Case {
        fs::path file;
        LibraryError::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {sources / "agent.pkg", LibraryError::Kind::Unsupported, std::string(kPkgText)},
        {sources / "agent.7z", LibraryError::Kind::Unsupported, path_text(sources / "agent.7z")},
        {sources / "garbage.exe", LibraryError::Kind::Extract, std::string(kExeLabel)},
        {sources / "setup.exe", LibraryError::Kind::Unsupported, std::string(kUnknownExeText)},
        {sources / "nowhere.zip", LibraryError::Kind::NotFound, path_text(sources / "nowhere.zip")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(path_text(c.file));
        auto imported = import_to_library(c.file, library);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().kind, c.kind);
        EXPECT_EQ(imported.error().first, c.text);
        EXPECT_EQ(imported.error().second.empty(), c.kind != LibraryError::Kind::Extract);
    }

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

// A file msiextract cannot open (a web page saved as .msi, random bytes) is the .msi's Extract
// error with msiextract's words, not a package without a WebAgent.
TEST_F(LibraryImport, UnreadableMsiIsAnExtractError) {
    fixtures::write_file(sources / "pagina.msi", "<!DOCTYPE html><html><body>Entrar</body></html>\n");
    std::string noise;
    for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 7919) % 251));
    fixtures::write_file(sources / "ruido.msi", noise);
    for (const char* name : {"pagina.msi", "ruido.msi"}) {
        SCOPED_TRACE(name);
        auto imported = import_to_library(sources / name, library);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().kind, LibraryError::Kind::Extract);
        EXPECT_EQ(imported.error().first, kMsiLabel);
        EXPECT_THAT(imported.error().second, HasSubstr("open failed"));
        EXPECT_THAT(imported.error().second, Not(HasSubstr("\n")));
        EXPECT_FALSE(has_staging(library));
    }
}

// With a relative library folder, every tool still unpacks into the staging folder.
TEST_F(LibraryImport, RelativeLibraryFolder) {
    fixtures::make_agent(work / "rpm-payload", "1.5.2");
    const fs::path rpm = fixtures::build_rpm(work / "rpm", work / "rpm-payload", sources / "agent.rpm");
    fixtures::make_agent(work / "deb-payload", "1.5.3");
    const fs::path deb = fixtures::build_deb(work, work / "deb-payload", sources / "agent.deb");
    fixtures::make_agent(work / "zip", "1.5.4");
    const fs::path zip = fixtures::build_zip(work / "zip", sources / "agent.zip");
    CurrentFolder here(tmp.path());
    const fs::path relative = "data/webagent";
    struct Case {
        fs::path source, executable;
    };
    const Case cases[] = {
        {rpm, relative / "1.5.2" / "opt" / "web-agent" / "web-agent"},
        {deb, relative / "1.5.3" / "opt" / "web-agent" / "web-agent"},
        {zip, relative / "1.5.4" / "web-agent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.filename().string());
        auto imported = import_to_library(c.source, relative);
        ASSERT_TRUE(imported) << imported.error().text();
        EXPECT_EQ(imported->executable, c.executable);
        EXPECT_TRUE(fs::is_regular_file(c.executable));
    }
    EXPECT_FALSE(has_staging(library));
}

// A folder that holds the library (the data folder, the library itself, anything above it, also
// through a link) is refused at once; an executable lying in such a folder comes alone.
TEST_F(LibraryImport, FolderHoldingTheLibraryIsRefused) {
    fixtures::make_agent(library / "1.0.0", "1.0.0");
    fs::create_directory_symlink(tmp.path() / "data", sources / "data-link");
    const auto before = listing(tmp.path() / "data");
    for (const fs::path& folder :
         {tmp.path() / "data", library, library / "", tmp.path(), sources / "data-link"}) {
        SCOPED_TRACE(folder.string());
        auto imported = import_to_library(folder, library);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().kind, LibraryError::Kind::Unsupported);
        EXPECT_THAT(imported.error().text(), HasSubstr("contém a biblioteca de versões"));
        EXPECT_LT(imported.error().text().size(), folder.string().size() + 200);
        EXPECT_EQ(listing(tmp.path() / "data"), before);
    }

    const fs::path exe = fixtures::make_agent(tmp.path() / "data", std::nullopt);
    auto alone = import_to_library(exe, library);
    ASSERT_TRUE(alone) << alone.error().text();
    const fs::path folder = library / ("sem-versao-" + file_md5_hex(exe)->substr(0, 8));
    EXPECT_EQ(alone->executable, folder / "web-agent");
    EXPECT_EQ(listing(folder), (std::set<std::string>{"web-agent"}));
}

// Pipes and devices under the names the import opens are skipped as if absent and never kept:
// the import neither hangs nor fails on them.
TEST_F(LibraryImport, SpecialFilesAreSkippedAndDropped) {
    struct Case {
        std::string kind, container;
        fs::path executable;
        std::string version;
    };
    const Case cases[] = {
        {"tar-special", "deb", "opt/web-agent/bin/web-agent", "1.7.2"},
        {"tar-special", "exe", "opt/web-agent/bin/web-agent", "1.7.2"},
        {"tar-special-app", "exe", "T.app/Contents/MacOS/web-agent", "1.7.3"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " in " + c.container);
        const fs::path lib = tmp.path() / ("lib" + std::to_string(++n));
        const fs::path tar = fixtures::build_hostile(c.kind, work / (c.kind + ".tar"), tmp.path());
        fs::path source = sources / ("setup" + std::to_string(n) + "." + c.container);
        if (c.container == "deb") {
            fixtures::build_deb_from_tar(work, tar, source);
        } else {
            fs::copy_file(tar, source);
        }
        bool hung = false;
        auto imported = without_hang(lib, hung, [&] { return import_to_library(source, lib); });
        EXPECT_FALSE(hung) << "the import waited on a pipe";
        ASSERT_TRUE(imported) << imported.error().text();
        EXPECT_EQ(imported->executable, lib / c.version / c.executable);
        EXPECT_EQ(imported->detected, c.version);
        EXPECT_THAT(special_files(lib), IsEmpty());
        EXPECT_FALSE(has_staging(lib));
    }
}

// The search, the probe, the digest and a bundle's Info.plist take only regular files, and a
// folder import copies none of the rest.
TEST_F(LibraryImport, PipesAreNotFiles) {
    const fs::path folder = sources / "pipes";
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "web-agent").c_str(), 0755), 0);
    const fs::path exe = fixtures::make_agent(folder / "bin", std::nullopt);
    fixtures::write_file(folder / "bin" / "resources" / "package.json", fixtures::package_json("1.7.7"));
    ASSERT_EQ(::mkfifo((folder / "bin" / "package.json").c_str(), 0644), 0);
    const fs::path bundle = sources / "T.app";
    const fs::path inner = fixtures::make_agent(bundle / "Contents" / "MacOS", std::nullopt);
    ASSERT_EQ(::mkfifo((bundle / "Contents" / "Info.plist").c_str(), 0644), 0);

    bool hung = false;
    EXPECT_EQ(without_hang(sources, hung, [&] { return find_executable(folder); }), exe);
    EXPECT_EQ(without_hang(sources, hung, [&] { return probe_agent_version(exe); }), (AgentVersion{1, 7, 7}));
    EXPECT_EQ(without_hang(sources, hung, [&] { return resolve_executable(bundle); }), inner);
    EXPECT_FALSE(without_hang(sources, hung, [&] { return file_md5_hex(folder / "web-agent").ok(); }));
    auto imported = without_hang(sources, hung, [&] { return import_to_library(folder, library); });
    EXPECT_FALSE(hung) << "a pipe was opened";
    ASSERT_TRUE(imported) << imported.error().text();
    EXPECT_EQ(imported->executable, library / "1.7.7" / "bin" / "web-agent");
    EXPECT_THAT(special_files(library), IsEmpty());
}

// Nothing in the library keeps a set-uid or set-gid bit or another owner, whatever the tool.
void expect_set_id_cleared(const fs::path& root) {
    const fs::path work = root / "work";
    fs::create_directories(work);
    struct Case {
        std::string kind, container;
        fs::path executable;
    };
    const Case cases[] = {
        {"tar-setid", "deb", "1.7.4/opt/web-agent/web-agent"},
        {"tar-setid", "exe", "1.7.4/opt/web-agent/web-agent"},
        {"zip-setid", "zip", "1.7.6/web-agent"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " in " + c.container);
        const fs::path lib = root / ("lib" + std::to_string(++n));
        const fs::path archive = fixtures::build_hostile(c.kind, work / (c.kind + std::to_string(n)), root);
        fs::path source = work / ("agent" + std::to_string(n) + "." + c.container);
        if (c.container == "deb") {
            fixtures::build_deb_from_tar(work, archive, source);
        } else {
            fs::copy_file(archive, source);
        }
        auto imported = import_to_library(source, lib);
        ASSERT_TRUE(imported) << imported.error().text();
        EXPECT_EQ(imported->executable, lib / c.executable);
        EXPECT_THAT(set_id_or_foreign(lib), IsEmpty());
        struct stat st {};
        ASSERT_EQ(::stat(imported->executable.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
}

TEST_F(LibraryImport, SetIdBitsAndOwnersAreCleared) {
    expect_set_id_cleared(tmp.path());
}

TEST_F(LibraryImport, SetIdBitsAreClearedForAnOrdinaryUser) {
    MORVANE_AS_ORDINARY_USER();
    expect_set_id_cleared(tmp.path());
}

// A failed import removes its staging folder even when the archive left folders read-only or
// closed; an agent inside a closed folder is imported, and the folder is opened to its owner.
TEST_F(LibraryImport, LockedFoldersLeaveNoStaging) {
    MORVANE_AS_ORDINARY_USER();
    const fs::path locked = fixtures::build_hostile("tar-locked", sources / "locked.zip", tmp.path());
    auto failed = import_to_library(locked, library);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, LibraryError::Kind::NoExecutable);
    EXPECT_FALSE(has_staging(library));

    const fs::path sealed = fixtures::build_hostile("tar-sealed", sources / "sealed.zip", tmp.path());
    auto imported = import_to_library(sealed, library);
    ASSERT_TRUE(imported) << imported.error().text();
    EXPECT_EQ(imported->executable, library / "1.7.5" / "sealed" / "web-agent");
    EXPECT_EQ(imported->detected, "1.7.5");
    EXPECT_FALSE(has_staging(library));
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
