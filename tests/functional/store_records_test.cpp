/*
 * Checks that changes made through the store functions reach config.json, and that a stored
 * environment and its version turn into an executable path that can be started. A typical test
 * opens a store in a scratch folder of its own, changes it, then loads the file again and compares
 * the result with the store in memory. Later tests build small folder trees, so that paths resolve
 * against real files and links, and edit store.config directly where a state is easier to set by
 * hand. Checks by index rely on records keeping the order in which they were added.
 */
#include <gtest/gtest.h>

#include "launcher.hpp"
#include "scratch_dir.hpp"
#include "store.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Opening does not need or create config.json, which the tests that later expect the file to be
// absent depend on. EXPECT_TRUE is used because the fatal ASSERT macros only work in functions
// that return void.
Store open_in(const ScratchDir& dir) {
    auto s = open_store_at(dir / "config.json", nullptr);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
}

// Loads the file afresh on each call, so a change that stayed only in memory shows up as a
// difference. A failed load is recorded as a test failure and gives the default Config.
Config on_disk(const Store& store) {
    auto loaded = load_config(store.path);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? loaded->config : Config{};
}

Environment env(std::string id, std::string name, std::optional<std::string> version = std::nullopt) {
    Environment e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.url = "https://servidor/webapp";
    e.versionId = std::move(version);
    return e;
}

// The managed flag is what makes assigned_version_broken look at the file; a plain Version with a
// missing executable is not reported.
Version managed(std::string id, fs::path exe) {
    Version v{std::move(id), "1.0.0", std::move(exe)};
    v.managed = true;
    return v;
}

// Every change is saved before it returns; a validation failure saves nothing.
TEST(StoreRecords, ChangesAreSaved) {
    ScratchDir dir;
    Store store = open_in(dir);
    // The name is a single space, so it counts as empty. Since opening the store writes nothing
    // either, the absent file shows that the record was refused before any save.
    auto bad = put_environment(store, env("1", " "));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "informe o nome do ambiente");
    EXPECT_FALSE(fs::exists(store.path));

    ASSERT_TRUE(put_version(store, Version{"v1", "1.0.0", "/x/web-agent"}).ok());
    // The result holds the record as stored, not as passed in: the two spaces on each side of the
    // name are gone.
    auto stored = put_environment(store, env("1", "  Produção  ", "v1"));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->name, "Produção");
    ASSERT_TRUE(put_environment(store, env("2", "Homolog", "v1")).ok());
    EXPECT_EQ(on_disk(store), store.config);

    auto fav = flip_favorite(store, "1");
    ASSERT_TRUE(fav.ok());
    // The value is the new state. The first flip turns the favorite on and gives true; the second
    // turns it off again.
    EXPECT_TRUE(*fav);
    EXPECT_TRUE(on_disk(store).environments[0].favorite);
    ASSERT_TRUE(flip_favorite(store, "1").ok());
    EXPECT_FALSE(on_disk(store).environments[0].favorite);
    auto missing = flip_favorite(store, "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "ambiente não encontrado");

    // Read before the call to give a lower bound for the stamp. Both are in milliseconds and may
    // be equal, hence EXPECT_GE.
    const uint64_t before = now_ms();
    ASSERT_TRUE(mark_environment_used(store, "2").ok());
    ASSERT_TRUE(on_disk(store).environments[1].lastUsedAt);
    EXPECT_GE(*on_disk(store).environments[1].lastUsedAt, before);

    Settings s = default_settings();
    s.killOthers = false;
    ASSERT_TRUE(set_settings(store, s).ok());
    EXPECT_EQ(on_disk(store).settings, s);

    // Removing a version clears it from every environment that used it.
    auto removed = remove_version(store, "v1");
    // ok() only says that nothing failed; the value inside says whether a record was really
    // removed, so both are checked.
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(on_disk(store).environments[0].versionId);
    EXPECT_FALSE(on_disk(store).environments[1].versionId);
    auto env_removed = remove_environment(store, "2");
    ASSERT_TRUE(env_removed.ok());
    EXPECT_TRUE(*env_removed);
    EXPECT_EQ(on_disk(store), store.config);
}

// Removing an id that does not exist reports false and writes nothing; marking one as used saves anyway.
TEST(StoreRecords, NoOpChanges) {
    ScratchDir dir;
    Store store = open_in(dir);
    auto r1 = remove_version(store, "x");
    auto r2 = remove_environment(store, "x");
    ASSERT_TRUE(r1.ok() && r2.ok());
    EXPECT_FALSE(*r1);
    EXPECT_FALSE(*r2);
    EXPECT_FALSE(fs::exists(store.path));
    // The save creates the file, but its content equals a default Config, so no environment is
    // added for the unknown id.
    ASSERT_TRUE(mark_environment_used(store, "gone").ok());
    EXPECT_TRUE(fs::exists(store.path));
    EXPECT_EQ(on_disk(store), Config{});
}

// A failed save keeps the change in memory and returns the store error; the next save writes it.
TEST(StoreRecords, FailedSaveKeepsChangeInMemory) {
    ScratchDir dir;
    Store store = open_in(dir);
    // A folder that occupies the temporary file's name makes the save fail before config.json is
    // touched.
    fs::create_directories(dir / "config.json.tmp" / "x");
    auto r = put_version(store, Version{"v1", "1.0.0", "/x/web-agent"});
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().as<StoreError>(), nullptr);
    EXPECT_EQ(store.config.versions.size(), 1u);
    fs::remove_all(dir / "config.json.tmp");
    // A save writes the whole config, not just the latest change, so v1 reaches the file together
    // with this environment although its own save failed.
    ASSERT_TRUE(put_environment(store, env("1", "A", "v1")).ok());
    EXPECT_EQ(on_disk(store).versions.size(), 1u);
}

// The launch plan carries copies, with the bundle's executable resolved, or the reason it cannot.
TEST(StoreRecords, LaunchPlan) {
    ScratchDir dir;
    Store store = open_in(dir);
    const fs::path bundle = dir / "WebAgent.app";
    // There is no Info.plist here, so the bundle resolves through the only file in Contents/MacOS.
    write_file(bundle / "Contents" / "MacOS" / "web-agent", "x");
    ASSERT_TRUE(put_version(store, Version{"v1", "1.0.0", bundle}).ok());
    ASSERT_TRUE(put_version(store, Version{"v2", "1.0.1", "/gone/web-agent"}).ok());
    ASSERT_TRUE(put_environment(store, env("1", "A", "v1")).ok());
    ASSERT_TRUE(put_environment(store, env("2", "B")).ok());
    ASSERT_TRUE(put_environment(store, env("3", "C", "v2")).ok());
    store.config.environments[1].versionId = "deleted";  // as if the file named a missing version

    auto plan = launch_plan(store, "1");
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->version.executable, bundle / "Contents" / "MacOS" / "web-agent");
    EXPECT_EQ(plan->environment, store.config.environments[0]);
    EXPECT_EQ(plan->settings, store.config.settings);
    EXPECT_EQ(store.config.versions[0].executable, bundle) << "the stored record is not changed";

    // An unmanaged version whose file is gone still gets a plan; the launch reports it.
    EXPECT_TRUE(launch_plan(store, "3").ok());
    // The reasons are told apart: no such environment, a version id that matches no record (the
    // message names the id), and, after the reset below, no version id at all.
    EXPECT_EQ(launch_plan(store, "nope").error().text(), "ambiente não encontrado");
    EXPECT_EQ(launch_plan(store, "2").error().text(), "versão de WebAgent não encontrada: deleted");
    store.config.environments[1].versionId.reset();
    EXPECT_EQ(launch_plan(store, "2").error().text(), "o ambiente não tem versão de WebAgent associada");
}

// A version reached through a linked folder is planned by its real path, the one the process
// table will report for the started agent.
TEST(StoreRecords, LaunchPlanFollowsLinks) {
    ScratchDir dir;
    Store store = open_in(dir);
    write_file(dir / "real" / "web-agent", "x");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    ASSERT_TRUE(put_version(store, Version{"v1", "1.0.0", dir / "linked" / "web-agent"}).ok());
    ASSERT_TRUE(put_environment(store, env("1", "A", "v1")).ok());

    auto plan = launch_plan(store, "1");
    ASSERT_TRUE(plan.ok());
    // The expected path is made canonical too, because the scratch folder may itself lie behind a
    // link. The stored record keeps the linked path.
    EXPECT_EQ(plan->version.executable, fs::canonical(dir / "real" / "web-agent"));
    EXPECT_EQ(store.config.versions[0].executable, dir / "linked" / "web-agent");
}

// Only a managed version whose resolved executable is missing, a folder or misnamed counts as broken.
TEST(StoreRecords, AssignedVersionBroken) {
    ScratchDir dir;
    Store store = open_in(dir);
    write_file(dir / "ok" / "web-agent", "x");
    write_file(dir / "misnamed" / "agent", "x");
    // A folder with the right name, so checking only the name and that the path exists would not
    // be enough.
    fs::create_directories(dir / "folder" / "web-agent");
    store.config.versions = {
        managed("good", dir / "ok" / "web-agent"), managed("gone", dir / "gone" / "web-agent"),
        managed("misnamed", dir / "misnamed" / "agent"), managed("folder", dir / "folder" / "web-agent"),
        Version{"plain", "x", dir / "gone" / "web-agent"}};
    // Each environment takes the id of its version, so the id in a check below names the case it
    // tests.
    for (const auto& v : store.config.versions) store.config.environments.push_back(env(v.id, v.id, v.id));
    store.config.environments.push_back(env("none", "none"));
    store.config.environments.push_back(env("dangling", "dangling", "deleted"));

    EXPECT_FALSE(assigned_version_broken(store, "good"));
    EXPECT_TRUE(assigned_version_broken(store, "gone"));
    EXPECT_TRUE(assigned_version_broken(store, "misnamed"));
    EXPECT_TRUE(assigned_version_broken(store, "folder"));
    // Same missing path as "gone"; only the managed flag differs. The three ids after it have no
    // version to examine: none assigned, one that does not exist, and an unknown environment.
    EXPECT_FALSE(assigned_version_broken(store, "plain"));
    EXPECT_FALSE(assigned_version_broken(store, "none"));
    EXPECT_FALSE(assigned_version_broken(store, "dangling"));
    EXPECT_FALSE(assigned_version_broken(store, "unknown"));
}

// A bundle resolves through Info.plist, else its single executable, else stays as it is.
TEST(StoreRecords, ResolveExecutableBundles) {
    ScratchDir dir;
    const fs::path named = dir / "Named.app";
    // The name must be found after another key, across a line break, and trimmed of the blanks
    // around it. The second file, helper, rules out the single-executable rule, so only the plist
    // can give this answer.
    write_file(named / "Contents" / "Info.plist",
               "<plist><dict><key>CFBundleName</key><string>x</string>\n<key>CFBundleExecutable</key>\n"
               "  <string>  web-agent \n</string></dict></plist>");
    write_file(named / "Contents" / "MacOS" / "web-agent", "x");
    write_file(named / "Contents" / "MacOS" / "helper", "x");
    EXPECT_EQ(resolve_executable(named), named / "Contents" / "MacOS" / "web-agent");
    // A trailing separator names the same bundle.
    EXPECT_EQ(resolve_executable(named / ""), named / "Contents" / "MacOS" / "web-agent");
    EXPECT_EQ(resolve_executable(named.string() + "//"), named / "Contents" / "MacOS" / "web-agent");

    const fs::path upper = dir / "Upper.APP";
    // The plist names a file that does not exist, and with both a and b present there is no single
    // executable to fall back on, so the path comes back unchanged.
    write_file(upper / "Contents" / "Info.plist", "<key>CFBundleExecutable</key><string>missing</string>");
    write_file(upper / "Contents" / "MacOS" / "a", "x");
    write_file(upper / "Contents" / "MacOS" / "b", "x");
    EXPECT_EQ(resolve_executable(upper), upper);

    const fs::path single = dir / "Single.app";
    write_file(single / "Contents" / "MacOS" / "only", "x");
    // A subfolder does not count as a second executable.
    fs::create_directories(single / "Contents" / "MacOS" / "sub");
    EXPECT_EQ(resolve_executable(single), single / "Contents" / "MacOS" / "only");
    EXPECT_EQ(resolve_executable(single / ""), single / "Contents" / "MacOS" / "only");

    // A name that climbs out of the bundle is not followed.
    const fs::path escape = dir / "Escape.app";
    // From Contents/MacOS, three steps up lead to the scratch folder, so the name in the plist
    // would reach this existing file if it were followed. The files a and b again rule out the
    // fallback.
    write_file(dir / "outside", "x");
    write_file(escape / "Contents" / "Info.plist",
               "<key>CFBundleExecutable</key><string>../../../outside</string>");
    write_file(escape / "Contents" / "MacOS" / "a", "x");
    write_file(escape / "Contents" / "MacOS" / "b", "x");
    EXPECT_EQ(resolve_executable(escape), escape);

    // Paths that are not bundle folders come back unchanged: a regular file ending in .app, a file
    // without an extension, and a path that does not exist.
    write_file(dir / "file.app", "x");
    EXPECT_EQ(resolve_executable(dir / "file.app"), dir / "file.app");
    EXPECT_EQ(resolve_executable(dir / "outside"), dir / "outside");
    EXPECT_EQ(resolve_executable("/no/such.app"), "/no/such.app");
}

}  // namespace
}  // namespace morvane
