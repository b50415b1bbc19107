// The activation: the switch, the choice of a WebAgent and the launch.
#include "activation.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "library.hpp"
#include "unicode.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Runs an activation for one environment: settle which WebAgent version it uses, build a launch
// plan, start the program and mark the environment as used. The choice keeps a usable assigned
// version, or else reads the WebApp and tries the known versions, then those installed on the
// machine, then a download that is checked and imported. The store lock is taken in short
// stretches and let go around the WebApp reading, the download and the launch, so state is looked
// up again after each gap. The switch guard, in contrast, spans the whole activation.
CommandError plain_error(std::string message) {
    return CommandError{std::move(message), std::nullopt, std::nullopt};
}

// Resolves the environment again under the lock; the environment may have changed meanwhile.
Result<VersionResolution, CommandError> resolve_locked(AppState& state, std::string_view id,
                                                       const AgentRequirement& requirement) {
    auto guard = lock_store(state);
    if (!guard) return Err{guard.error()};
    auto resolved = resolve_environment_version(*guard.value(), id, requirement);
    if (!resolved) return Err{CommandError::from(resolved.error())};
    return std::move(resolved.value());
}

std::string assigned_sentence(const VersionResolution::Assigned& assigned, std::string_view wording) {
    return "WebAgent " + assigned.label + " " + std::string(wording) + " — " + assigned.note + ".";
}

// The separator depends on the text built so far, so leading empty parts add none: "", "a", "b"
// with "; " gives "a; b".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// A name that makes a file of its own inside the downloads folder: "" and "." name the folder
// itself, and Windows drops trailing dots and spaces, so a name of only those is no file.
bool plain_file_name(const InstallerFile& installer) {
    return safe_installer_name(installer) && installer.name.find_first_not_of(". ") != std::string::npos;
}

// Removes the downloaded installer whatever happens after the download started; only a file,
// so a folder in its place is never touched.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path) : m_path(std::move(path)) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit() {
        std::error_code ec;
        // symlink_status does not follow links, so a symbolic link in the file's place is left
        // alone too. The error_code overloads keep the destructor from throwing.
        if (fs::is_regular_file(fs::symlink_status(m_path, ec))) fs::remove(m_path, ec);
    }

private:
    fs::path m_path;
};

}  // namespace

// Writes the reply as one line of JSON. The autoAssigned key is left out when no version was
// assigned, and invalid UTF-8 in a string is replaced instead of making dump throw.
std::string write_compact(const ActivationReply& reply) {
    nlohmann::ordered_json j = reply.report;
    if (reply.autoAssigned) j["autoAssigned"] = *reply.autoAssigned;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A stated WebAgent version wins and is required exactly. Otherwise the WebApp version decides:
// 10.2 and 11.0 ask for at least 1.1.0, while 10.1 fails both tests and asks for at most 1.0.24.
// With neither known, the requirement stays unstated.
AgentRequirement requirement_from(const WebAppFindings& findings) {
    if (findings.webagent_version) return AgentRequirement::exact(*findings.webagent_version);
    if (const auto& w = findings.webapp_version) {
        if (w->major > 10 || (w->major == 10 && w->minor >= 2)) return AgentRequirement::at_least({1, 1, 0});
        return AgentRequirement::at_most({1, 0, 24});
    }
    return AgentRequirement::unstated();
}

Result<ActivationReply, CommandError> run_activation(Host& host, std::string_view id) {
    auto state = app_state(host);
    if (!state) return Err{plain_error(kPoisonedText)};
    // Held until this function returns; when it cannot be had, the activation ends with the busy
    // text before anything is read or changed.
    auto switch_guard = try_lock_switch(*state);
    if (!switch_guard) return Err{plain_error(kSwitchBusyText)};

    // The choice comes before the plan because it may give the environment the version that the
    // plan is built from.
    auto chosen = choose_webagent(host, *state, id);
    if (!chosen) return Err{chosen.error()};

    LaunchPlan plan;
    // The store's own system operations, so the launch runs on whatever machine the store was
    // opened with. They hold no record of the store and outlive the call, so the launch can run
    // without the store lock.
    SystemOps* system = nullptr;
    {
        auto guard = lock_store(*state);
        if (!guard) return Err{guard.error()};
        auto planned = launch_plan(*guard.value(), id);
        if (!planned) return Err{CommandError::from(planned.error())};
        plan = std::move(planned.value());
        system = guard.value()->ops.get();
    }
    if (!system) return Err{plain_error(kPoisonedText)};

    auto report = launch(*system, plan.environment, plan.version, plan.settings);
    if (!report) return Err{CommandError::from(CoreError(std::move(report).error()))};

    {
        // Reached only after a successful launch, so a failed one does not mark the environment as
        // used. The lock is taken anew because the earlier guard ended with its block.
        auto guard = lock_store(*state);
        if (!guard) return Err{guard.error()};
        auto marked = mark_environment_used(*guard.value(), id);
        if (!marked) return Err{CommandError::from(marked.error())};
    }
    return ActivationReply{std::move(report.value()), std::move(chosen.value())};
}

// Returns an empty optional when the assigned version can stay, a sentence for the user when a
// version was assigned here, and an error otherwise. Each stage that may add versions is followed
// by a new resolve with the same requirement, and the first assignment ends the search.
Result<std::optional<std::string>, CommandError> choose_webagent(Host& host, AppState& state,
                                                                 std::string_view id) {
    std::string url;
    {
        auto guard = lock_store(state);
        if (!guard) return Err{guard.error()};
        const Store& store = *guard.value();
        const Environment* environment = find_environment(store.config, id);
        if (!environment) return Err{plain_error(EnvironmentNotFound{}.text())};
        // All three conditions must hold: a version is set, it is still in the config, and it is
        // not broken. If one fails, a new choice is made.
        if (environment->versionId && find_version(store.config, *environment->versionId) &&
            !assigned_version_broken(store, id))
            return std::optional<std::string>{};
        // Copied out because the environment pointer leads into the store's config, which may
        // change once the lock is released.
        url = environment->url;
    }

    emit_step(host, "Lendo o WebApp para descobrir o WebAgent…");
    // This client serves both the reading and a later download, so one cancel flag covers both.
    // The flag pointer shares ownership of the whole ClosingFlag and so keeps it alive while the
    // client exists.
    WebAppClient client = new_webapp_client(url);
    // Closing the program ends the reading and the download instead of waiting for them.
    if (auto closing = host.state().get<ClosingFlag>())
        client.cancelled = std::shared_ptr<const std::atomic<bool>>(closing, &closing->closing);
    const WebAppReading reading = read_webapp(client);
    const AgentRequirement requirement = requirement_from(reading.findings);

    // Yields nothing for an unresolved result, which sends the caller on to the next stage. For an
    // assigned one it announces the state change before building the sentence.
    auto assigned = [&](const VersionResolution& resolution,
                        std::string_view wording) -> std::optional<std::string> {
        const auto* a = resolution.assigned();
        if (!a) return std::nullopt;
        emit_state_changed(host);
        return assigned_sentence(*a, wording);
    };

    auto resolved = resolve_locked(state, id, requirement);
    if (!resolved) return Err{resolved.error()};
    if (auto sentence = assigned(resolved.value(), "escolhido automaticamente")) return sentence;
    // Holds the reason and suggestions of the latest failed resolve; later stages overwrite it, so
    // the final error describes the last attempt. The dereference relies on a result that is not
    // assigned being unresolved.
    VersionResolution::Unresolved kept = *resolved.value().unresolved();

    emit_step(host, "Procurando WebAgents instalados…");
    // Resolving again is only worthwhile when something was adopted.
    if (adopt_installed_webagents(state) > 0) {
        emit_state_changed(host);
        auto again = resolve_locked(state, id, requirement);
        if (!again) return Err{again.error()};
        if (auto sentence = assigned(again.value(), "escolhido automaticamente")) return sentence;
        kept = *again.value().unresolved();
    }

    // The setting is copied out under the lock, which must be free again before
    // install_from_webapp takes it to register the version.
    bool download_missing = false;
    {
        auto guard = lock_store(state);
        if (!guard) return Err{guard.error()};
        download_missing = guard.value()->config.settings.downloadMissing;
    }
    if (reading.findings.manifest && download_missing) {
        // A failed install ends the choice with its own error instead of the general message
        // below.
        auto installed = install_from_webapp(host, client, *reading.findings.manifest);
        if (!installed) return Err{installed.error()};
        emit_state_changed(host);
        // The new version is not assigned directly; it has to meet the requirement like the
        // others.
        auto again = resolve_locked(state, id, requirement);
        if (!again) return Err{again.error()};
        if (auto sentence = assigned(again.value(), "baixado do WebApp, guardado na biblioteca e escolhido"))
            return sentence;
        kept = *again.value().unresolved();
    }

    std::string message = "Não consegui escolher o WebAgent sozinho: " + kept.message + ".";
    if (!reading.source_notes.empty())
        message += " Leitura do WebApp: " + join(reading.source_notes, "; ") + ".";
    // The code "needs_version" and the suggestions set this failure apart from those made by
    // plain_error, which leaves both fields empty.
    return Err{CommandError{std::move(message), std::string("needs_version"), std::move(kept.suggested)}};
}

// Checks platform, file name and digest before fetching, then downloads, verifies, imports and
// registers, in that order. An early return therefore leaves no version registered in the store.
Result<Version, CommandError> install_from_webapp(Host& host, const WebAppClient& client,
                                                  const AgentManifest& manifest) {
    const std::string version = display_agent_version(manifest.version);
    const InstallerFile* installer = pick_installer(manifest.files, kThisOs, kThisArch);
    if (!installer)
        return Err{plain_error("o WebApp pede o WebAgent " + version +
                               " mas não oferece instalador para esta plataforma")};

    // The name comes from the WebApp and becomes part of a path, so it is checked before the join
    // below; joining an absolute path would replace the downloads folder altogether.
    if (!plain_file_name(*installer))
        return Err{plain_error("o WebApp oferece o instalador do WebAgent " + version +
                               " com um nome de arquivo inválido (\"" + installer->name +
                               "\"); nada foi baixado — importe o instalador em Versões")};

    // The digest is the only check on code that will be run: without one nothing is fetched.
    if (installer->hash.empty())
        return Err{
            plain_error("o WebApp oferece o instalador " + installer->name + " do WebAgent " + version +
                        " sem o MD5 para conferi-lo; nada foi baixado — importe o instalador em Versões")};

    const fs::path downloads = downloads_dir();
    std::error_code ec;
    fs::create_directories(downloads, ec);
    if (ec) return Err{plain_error("não foi possível criar " + path_text(downloads) + ": " + ec.message())};

    const fs::path destination = downloads / fs::path(installer->name);
    emit_step(host, "Baixando o WebAgent " + version + " do WebApp (só desta vez)…");
    // Declared before the claim and so destroyed after it: on each return the claim goes first,
    // then the file is removed.
    RemoveOnExit cleanup(destination);
    // Claimed from the start, so another run's start does not take it for a leftover.
    std::ofstream(destination, std::ios::binary | std::ios::app).close();
    const auto claim = claim_work(destination, ClaimWait::Wait);
    auto downloaded = download_installer(client, installer->name, destination, &host, manifest);
    if (!downloaded) return Err{plain_error(downloaded.error())};

    // The digest is taken from the file on disk, the same one the import reads. The comparison is
    // by exact text, so letter case counts.
    auto digest = file_md5_hex(destination);
    if (!digest) return Err{CommandError::from(digest.error())};
    if (digest.value() != installer->hash)
        return Err{plain_error("o instalador baixado não confere (MD5 " + digest.value() + ", esperado " +
                               installer->hash + "); nada foi guardado")};

    emit_step(host, "Guardando o WebAgent " + version + " na biblioteca…");
    // This has to finish before the function returns, because the cleanup then removes the
    // downloaded file.
    auto imported = import_to_library_as(destination, library_dir(), manifest.version);
    if (!imported) return Err{CommandError::from(imported.error())};

    auto state = app_state(host);
    if (!state) return Err{plain_error(kPoisonedText)};
    auto guard = lock_store(*state);
    if (!guard) return Err{guard.error()};
    // The import is given the manifest's version as it stands, while the store records the display
    // form.
    auto registered = register_version(*guard.value(), imported.value(), version, std::nullopt);
    if (!registered) return Err{CommandError::from(registered.error())};
    return std::move(registered.value());
}

}  // namespace morvane
