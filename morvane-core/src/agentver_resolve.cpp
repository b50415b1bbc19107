// Choosing an environment's WebAgent version from the library before an activation.
#include <vector>

#include "agentver.hpp"

namespace morvane {

// A version already assigned wins, and nothing is written, as long as it is still in the library
// and usable. Otherwise best_version picks among the usable ones, and that choice is stored in the
// environment and saved. With no choice the config stays as it was.
Result<VersionResolution, CoreError> resolve_environment_version(Store& store,
                                                                 std::string_view environment_id,
                                                                 const AgentRequirement& requirement) {
    Environment* environment = find_environment(store.config, environment_id);
    if (!environment) return Err{CoreError(EnvironmentNotFound{})};

    // An id whose version is gone or no longer usable is not an error; it falls through to a new
    // choice.
    if (environment->versionId) {
        const Version* current = find_version(store.config, *environment->versionId);
        if (current && version_usable(*current)) {
            return VersionResolution{
                VersionResolution::Assigned{current->id, current->label, "versão já definida no ambiente"}};
        }
    }

    std::vector<Version> usable;
    for (const Version& v : store.config.versions) {
        if (version_usable(v)) usable.push_back(v);
    }
    if (const Version* chosen = best_version(usable, requirement, kThisOs)) {
        // The edit is made on a copy, so the stored environment is not touched until
        // upsert_environment takes it.
        Environment updated = *environment;
        updated.versionId = chosen->id;
        if (auto put = upsert_environment(store.config, std::move(updated)); !put)
            return Err{CoreError(put.error())};
        if (auto saved = save_config(store.path, store.config); !saved) return Err{CoreError(saved.error())};
        return VersionResolution{
            VersionResolution::Assigned{chosen->id, chosen->label, requirement_text(requirement)}};
    }

    VersionResolution::Unresolved unresolved;
    unresolved.message = requirement_text(requirement);
    // Only a stated requirement can be reported as one that no version meets.
    if (requirement.kind != AgentRequirement::Kind::Unstated)
        unresolved.message += ", e nenhuma versão cadastrada atende";
    // The search gets the whole library, not the usable list, and only the id is reported; nothing
    // is assigned.
    if (const Version* suggestion = suggested_version(store.config.versions, kThisOs))
        unresolved.suggested = suggestion->id;
    return VersionResolution{std::move(unresolved)};
}

}  // namespace morvane
