// The update commands against a real HTTPS update server on 127.0.0.1 whose certificate only
// the tests trust, with packages signed by minisign at test time.
#include "update_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app.hpp"
#include "env_guard.hpp"
#include "fake_host.hpp"
#include "fixed_system.hpp"
#include "scratch_dir.hpp"
#include "small_disk.hpp"
#include "update.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::MinisignKey;
using testing::UpdateAnswer;

// The updater is registered with the manifest's path, while the package's path reaches it through
// the `url` inside the manifest alone.
constexpr const char* kManifestPath = "/morvane/latest.json";
constexpr const char* kPackagePath = "/pkg/morvane-0.5.0";

// Opens a base64 encoded signature so that a test can edit its text. The buffer starts as long as
// the input, more than three decoded bytes per four characters can fill, and is cut to the length
// sodium reports in `n`.
std::string from_base64(const std::string& text) {
    std::string out(text.size(), '\0');
    std::size_t n = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                      nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(n);
    return out;
}

// Repeatable contents: byte i is (i * 131 + seed) % 251, so seed 1 starts with 1, 132, 12.
// Contents made with seeds 1 and 2 differ at every shared position, so the old program and the
// package cannot be mistaken for one another.
std::string package_bytes(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 251);
    return s;
}

// Gives each test its own server, signing key, settings file and installed program, all under one
// scratch folder. A test publishes a manifest and a package with `serve`, drives the commands
// through `call`, and then looks at the program's bytes, the folder beside it, the stored
// preferences and the restart count.
class UpdateServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "ca");
        fs::create_directories(dir / "keys");
        fs::create_directories(dir / "app");
        certs = testing::make_test_authority(dir / "ca");
        env.set("SSL_CERT_FILE", certs.authority_cert.string());
        // Cleared so that a bundle or an update address set on the machine cannot replace the test
        // authority or the endpoint registered below.
        env.set("CURL_CA_BUNDLE", std::nullopt);
        env.set("MORVANE_UPDATE_URL", std::nullopt);
        server = std::make_unique<testing::UpdateServer>(certs);
        key = MinisignKey::make(dir / "keys", "release");

        // The program has to exist with mode 0755 before an update runs: the tests compare its
        // bytes afterwards, and the install test expects the same mode on the file that takes its
        // place.
        testing::write_file(program, old_program);
        ::chmod(program.c_str(), 0755);
        // The signing key works on a file, so the package also goes to disk. `sign` reads this
        // copy, while the server sends the one in memory.
        testing::write_file(dir / "keys" / "package", package);

        auto store = open_store_at(dir / "config.json", std::make_unique<testing::FixedSystem>());
        ASSERT_TRUE(store);
        install_app_state(host, std::move(store.value()));
        json settings;
        nlohmann::ordered_json updater;
        // The endpoint can only be built once the server runs, because its address comes from the
        // server itself.
        updater["endpoints"] = nlohmann::ordered_json::array({server->url(kManifestPath)});
        updater["pubkey"] = key.pubkey;
        // With this set, a signature whose trusted comment names no version is refused, as one of
        // the refusal cases checks.
        updater["requireSignedVersion"] = true;
        // 0.4.6 is the running version that the offered versions are compared with: 0.5.0 is
        // newer, 0.4.6 equal and 0.4.5 lower.
        register_updater(host, updater, *SemVer::parse("0.4.6"));
        // Changed after registration so that an installation replaces the scratch program and a
        // restart is merely counted instead of ending the test process.
        auto r = host.state().get<UpdaterRegistration>();
        r->program = program;
        r->restart = [this] { ++restarts; };
    }

    // Signs the package file written in SetUp whatever body is served later, so a test gets a
    // mismatch by serving other bytes. A null `by` means the fixture's own key, the one whose
    // public half the updater was given.
    std::string sign(const std::string& comment = "timestamp:1\tfile:morvane\tversion:0.5.0",
                     MinisignKey::Form form = MinisignKey::Form::Prehashed, const MinisignKey* by = nullptr) {
        return (by ? *by : key).sign(dir / "keys" / "package", comment, form);
    }

    // Lists two platform entries that both suit this machine. The plain "linux-x86_64" one has a
    // wrong address and signature, so an installation succeeds only when the more specific "-elf"
    // entry is taken first.
    json manifest(const std::string& version, const std::string& signature) {
        return json{{"version", version},
                    {"notes", "Correções"},
                    {"pub_date", "2026-12-01T12:00:00+02:00"},
                    {"platforms",
                     {{"linux-x86_64-elf", {{"url", server->url(kPackagePath)}, {"signature", signature}}},
                      {"linux-x86_64", {{"url", server->url("/wrong")}, {"signature", "x"}}}}}};
    }

    // Publishes a manifest and its package together. An answer with status 200 and an empty body
    // gets the real package, so most tests need not name it; a 404 keeps its empty body.
    void serve(const json& m, UpdateAnswer pkg = {}) {
        server->set(kManifestPath, UpdateAnswer{200, m.dump(), "application/json"});
        if (pkg.body.empty() && pkg.status == 200) pkg.body = package;
        server->set(kPackagePath, std::move(pkg));
    }

    // Runs a command to its answer before returning, so the record can be read at once. A refusal
    // by the command is no failure here: callers check `ok` themselves.
    std::shared_ptr<testing::CallRecord> call(const std::string& name, json args = json::object()) {
        auto c = host.invoke(name, std::move(args));
        EXPECT_TRUE(host.run_until_answered());
        return c;
    }

    // Nothing beside the program but the program itself, unchanged.
    void expect_untouched() {
        EXPECT_EQ(testing::read_bytes(program), old_program);
        std::vector<std::string> names;
        // Directory order is unspecified, but one name is expected, so the comparison does not
        // depend on it. A temporary file left by a broken-off installation would show up as a
        // second name.
        for (const auto& e : fs::directory_iterator(dir / "app"))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"morvane"});
        EXPECT_EQ(restarts, 0);
    }

    // Reads the settings file again instead of asking the running state, so a change that never
    // reached the disk is noticed.
    UpdatePrefs stored_prefs() {
        auto loaded = load_config(dir / "config.json");
        EXPECT_TRUE(loaded);
        return loaded ? loaded->config.settings.updates : UpdatePrefs{};
    }

    // The order of these members matters: `program` is built from `dir`, which must come first,
    // and `host` comes last so that it is destroyed before the server, the files and the counter
    // its restart callback uses.
    testing::ScratchDir dir;
    testing::EnvGuard env;
    testing::TestCertificates certs;
    std::unique_ptr<testing::UpdateServer> server;
    MinisignKey key;
    fs::path program = dir / "app" / "morvane";
    std::string old_program = package_bytes(50 * 1024, 1);
    // 307217 bytes, an odd number, so the download is never a whole number of chunks of an even
    // size and has to end with a partial one.
    std::string package = package_bytes(300 * 1024 + 17, 2);
    int restarts = 0;
    testing::FakeHost host;
};

// An offered update is downloaded with one event per chunk, verified, put in the program's
// place, the skipped version cleared and the program restarted; legacy and prehashed
// signatures, with and without a Content-Length.
TEST_F(UpdateServerTest, OfferedUpdateIsInstalledAndRestarts) {
    // The two cases change the signature form and the presence of a length together.
    struct Case {
        const char* name;
        MinisignKey::Form form;
        bool chunked;
    };
    const Case cases[] = {{"prehashed", MinisignKey::Form::Prehashed, false},
                          {"legacy, no length", MinisignKey::Form::Legacy, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case installed the package here, so the old program and its mode are put
        // back first.
        testing::write_file(program, old_program);
        ::chmod(program.c_str(), 0755);
        restarts = 0;
        // Skipping the very version on offer proves two things: a manual check still offers it,
        // and installing it clears the mark.
        ASSERT_TRUE(call("update_skip", {{"version", "0.5.0"}})->ok);
        UpdateAnswer pkg{200, package, "application/octet-stream", c.chunked};
        // The manifest says "v0.5.0" while the signature and the expected answer say "0.5.0": the
        // leading v must not count as a difference.
        serve(manifest("v0.5.0", sign("timestamp:1\tfile:morvane\tversion:0.5.0", c.form)), pkg);

        auto check = call("update_check", {{"manual", true}});
        ASSERT_TRUE(check->ok) << check->json;
        // The date is in seconds since 1970: 12:00 at +02:00 is 10:00 UTC on 1 December 2026,
        // which is 1796119200.
        EXPECT_EQ(check->json,
                  R"({"version":"0.5.0","current":"0.4.6","notes":"Correções","date":1796119200})");
        // The host keeps the events of earlier cases too, so the count taken here marks where this
        // installation's begin.
        const auto before = host.events().size();
        auto install = call("update_install");
        EXPECT_EQ(install->json, "null");
        EXPECT_EQ(restarts, 1);
        EXPECT_EQ(testing::read_bytes(program), package);
        struct stat st {};
        ASSERT_EQ(::stat(program.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_FALSE(stored_prefs().skipped.has_value());

        auto events = host.events();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_GE(events.size(), 2u);
        uint64_t last = 0;
        // `downloaded` is a running total that must grow with each event. `total` is the package
        // size when a length was sent and null when it was not.
        for (const auto& [name, payload] : events) {
            EXPECT_EQ(name, "update-progress");
            EXPECT_GT(payload["downloaded"].get<uint64_t>(), last);
            last = payload["downloaded"].get<uint64_t>();
            EXPECT_EQ(payload["total"], c.chunked ? json(nullptr) : json(package.size()));
        }
        EXPECT_EQ(last, package.size());
        // A successful installation uses up the pending update, so a second call finds none.
        EXPECT_EQ(call("update_install")->value(), "nenhuma atualização pendente");
    }
}

// A package that does not fit beside the program says where it could not be written and why,
// and leaves the program and its folder as they were.
TEST_F(UpdateServerTest, FullDiskNamesTheFolderAndTheCause) {
    // The package alone is 307217 bytes against a disk of 262144, so it cannot fit beside the
    // program however little else is stored.
    testing::SmallDisk disk(256 * 1024);
    MORVANE_NEED_SMALL_DISK(disk);
    program = disk / "morvane";
    testing::write_file(program, old_program);
    ::chmod(program.c_str(), 0755);
    // The registration got its path in SetUp, so changing the fixture's `program` is not enough:
    // both must point to the small disk.
    host.state().get<UpdaterRegistration>()->program = program;
    disk.fill(64 * 1024);
    serve(manifest("0.5.0", sign()));

    ASSERT_TRUE(call("update_check", {{"manual", true}})->ok);
    auto install = call("update_install");
    EXPECT_FALSE(install->ok);
    EXPECT_EQ(install->value(),
              "falha ao instalar a atualização: não foi possível gravar o pacote baixado em “" +
                  disk.path().string() + "”: " + std::strerror(ENOSPC));
    // Checked directly because `expect_untouched` lists the scratch folder, which this program has
    // left.
    EXPECT_EQ(testing::read_bytes(program), old_program);
    EXPECT_EQ(restarts, 0);
}

// What is not offered leaves nothing to install; a skipped version is offered to a manual
// check only.
TEST_F(UpdateServerTest, WhatIsOffered) {
    // One signature serves all the cases, since what differs is the announced version and not the
    // package.
    const std::string sig = sign();
    struct Case {
        const char* name;
        UpdateAnswer manifest;
        std::optional<std::string> skipped;
        bool manual;
        bool offered;
        // An answer that offers nothing newer drops an update found earlier, while a skipped
        // version merely goes unmentioned and the earlier update stays.
        bool pending_after;  // with an update pending from before
    };
    // The last case skips "0.5" while 0.5.0 is announced: skipping compares the text, so an
    // automatic check still offers it.
    const Case cases[] = {
        {"equal version", {200, manifest("0.4.6", sig).dump()}, std::nullopt, true, false, false},
        {"lower version", {200, manifest("0.4.5", sig).dump()}, std::nullopt, true, false, false},
        {"204", {204, ""}, std::nullopt, true, false, false},
        {"skipped, automatic", {200, manifest("0.5.0", sig).dump()}, "0.5.0", false, false, true},
        {"skipped, manual", {200, manifest("0.5.0", sig).dump()}, "0.5.0", true, true, true},
        {"other text skipped", {200, manifest("0.5.0", sig).dump()}, "0.5", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Something pending from an earlier check.
        serve(manifest("0.5.0", sig));
        ASSERT_TRUE(call("update_check", {{"manual", true}})->ok);
        if (c.skipped) {
            // Skipped after the first check, so the pending update is already there when the check
            // under test runs.
            ASSERT_TRUE(call("update_skip", {{"version", *c.skipped}})->ok);
        }
        server->set(kManifestPath, c.manifest);
        auto check = call("update_check", {{"manual", c.manual}});
        ASSERT_TRUE(check->ok) << check->json;
        EXPECT_EQ(check->json != "null", c.offered) << check->json;
        // Looks into the state directly, as asking through `update_install` would install the
        // update.
        EXPECT_EQ(!host.state().get<PendingUpdate>()->empty(), c.pending_after);
        // Put the preferences back for the next case.
        auto state = app_state(host);
        // The lock lives until the end of the loop body and is gone before the next case's
        // commands need the store.
        auto guard = lock_store(*state);
        ASSERT_TRUE(guard);
        guard.value()->config.settings.updates.skipped.reset();
    }
    expect_untouched();
}

// Every refusal answers its text and installs nothing: the program is byte for byte the same
// and nothing is left beside it.
TEST_F(UpdateServerTest, RefusalsInstallNothing) {
    // A second key pair of the same kind, which the updater was never told about.
    const auto other = MinisignKey::make(dir / "keys", "other");
    fs::create_directories(dir / "ca2");
    const auto stranger = testing::make_test_authority(dir / "ca2");
    const std::string good = sign();
    std::string tampered = package;
    // Flips one bit and keeps the length, so nothing but the signature can tell the packages
    // apart.
    tampered[1234] ^= 1;

    struct Case {
        const char* name;
        // Run inside the loop, after the environment is back to its normal state, so a case states
        // just what it changes.
        std::function<void()> arrange;
        bool at_check;     // refused by update_check, else by update_install
        std::string text;  // the whole text, or its start when it ends with "…"
    };
    const std::vector<Case> cases = {
        {"tampered package byte",
         [&] {
             serve(manifest("0.5.0", good), {200, tampered});
         },
         false, "falha ao instalar a atualização: a assinatura não confere com o pacote baixado"},
        {"signature by another key",
         [&] { serve(manifest("0.5.0", sign("version:0.5.0", MinisignKey::Form::Prehashed, &other))); },
         false, "falha ao instalar a atualização: a assinatura foi feita por outra chave…"},
        {"trusted comment changed after signing",
         [&] {
             // Both versions are 13 characters long, so the signature file keeps its layout. The
             // manifest announces 0.5.9 as well, otherwise the refusal could come from the version
             // comparison instead of the comment's own signature.
             std::string file = from_base64(good);
             const auto at = file.find("version:0.5.0");
             file.replace(at, 13, "version:0.5.9");
             serve(manifest("0.5.9", testing::to_base64(file)));
         },
         false, "falha ao instalar a atualização: a assinatura do comentário confiável não confere"},
        {"trusted comment without a version",
         [&] { serve(manifest("0.5.0", sign("timestamp:1\tfile:morvane"))); }, false,
         "falha ao instalar a atualização: The update signature does not specify the version it was signed "
         "for, "
         "which `requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
         "`requireSignedVersion`."},
        {"signed for another version", [&] { serve(manifest("0.5.0", sign("version:0.5.1"))); }, false,
         "falha ao instalar a atualização: The update was signed for version 0.5.1 but the update endpoint "
         "announced version 0.5.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"http endpoint",
         [&] {
             serve(manifest("0.5.0", good));
             // The variable takes the place of the registered endpoint. The refusal is about the
             // scheme, so it does not matter that nothing answers there.
             env.set("MORVANE_UPDATE_URL", "http://127.0.0.1:1/morvane/latest.json");
         },
         true, "The configured updater endpoint must use a secure protocol like `https`."},
        {"missing platform key",
         [&] {
             json m = manifest("0.5.0", good);
             // Replaces the whole object, so neither of the two names looked up for this machine
             // is left.
             m["platforms"] = {{"windows-x86_64", {{"url", server->url(kPackagePath)}, {"signature", good}}}};
             serve(m);
         },
         true,
         "falha ao buscar atualização: None of the fallback platforms `[\"linux-x86_64-elf\", "
         "\"linux-x86_64\"]` "
         "were found in the response `platforms` object"},
        {"bad pub_date",
         [&] {
             json m = manifest("0.5.0", good);
             m["pub_date"] = "2026-13-01T00:00:00Z";
             serve(m);
         },
         true, "falha ao buscar atualização: invalid value for `pub_date`: …"},
        {"server certificate not trusted",
         [&] {
             serve(manifest("0.5.0", good));
             // The server keeps its certificate; the client now trusts an authority that did not
             // issue it.
             env.set("SSL_CERT_FILE", stranger.authority_cert.string());
         },
         true, "falha ao buscar atualização: erro de rede: …"},
        {"signature not in minisign form",
         [&] { serve(manifest("0.5.0", testing::to_base64("not a signature"))); }, false,
         "falha ao instalar a atualização: a assinatura da atualização não está na forma do minisign"},
        {"package over http",
         [&] {
             json m = manifest("0.5.0", good);
             // The check passes because it reads the manifest alone; the address is used, and
             // refused, when the installation starts the download.
             m["platforms"]["linux-x86_64-elf"]["url"] = "http://127.0.0.1:1/pkg";
             serve(m);
         },
         false, "falha ao instalar a atualização: erro de rede: …"},
        {"404 on the package",
         [&] {
             serve(manifest("0.5.0", good), {404, ""});
         },
         false, "falha ao instalar a atualização: `Download request failed with status: 404 Not Found`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what an earlier case set, such as the http endpoint or the other authority,
        // before this case arranges its own.
        env.set("MORVANE_UPDATE_URL", std::nullopt);
        env.set("SSL_CERT_FILE", certs.authority_cert.string());
        c.arrange();
        auto check = call("update_check", {{"manual", true}});
        // Holds the answer expected to be the refusal: the check's, unless the case needs the
        // check to pass and the installation to fail.
        std::shared_ptr<testing::CallRecord> refused = check;
        if (!c.at_check) {
            ASSERT_TRUE(check->ok) << check->json;
            refused = call("update_install");
        }
        ASSERT_FALSE(refused->ok);
        const std::string text = refused->value().get<std::string>();
        // The ellipsis takes three bytes in UTF-8, so its length is computed instead of written as
        // 1. What precedes it must open the answer; the rest, such as a library's own wording, is
        // left free.
        if (c.text.ends_with("…"))
            EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - std::string("…").size()))) << text;
        else
            EXPECT_EQ(text, c.text);
        expect_untouched();
        // A failed installation leaves nothing pending.
        if (!c.at_check) {
            EXPECT_EQ(call("update_install")->value(), "nenhuma atualização pendente");
        }
    }
}

}  // namespace
}  // namespace morvane
