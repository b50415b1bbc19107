// The context thread on Windows: CreateThread with an 8 MiB stack reservation.
#include <windows.h>

#include <exception>

#include "app_config.hpp"

namespace morvane {

namespace {

// Shared between the creating thread and the new one without a lock: the creator touches it again
// only after the thread has ended.
struct ContextJob {
    EmbeddedFiles files;
    std::optional<AppContext> context;
    std::string error;
};

DWORD WINAPI context_creation_task(LPVOID arg) {
    auto* job = static_cast<ContextJob*>(arg);
    // An exception leaving the thread function would end the process, so its text is stored as the
    // error instead.
    try {
        auto built = build_app_context(job->files);
        if (built)
            job->context.emplace(std::move(built).value());
        else
            job->error = std::move(built).error();
    } catch (const std::exception& e) {
        job->error = e.what();
    }
    return 0;
}

}  // namespace

Result<AppContext, std::string> create_context_on_thread(EmbeddedFiles files) {
    ContextJob job{files, std::nullopt, {}};
    // The flag makes the size a reservation; without it, the size would be the memory committed at
    // the start.
    HANDLE thread = CreateThread(nullptr, kContextStackSize, context_creation_task, &job,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return Err{std::string("unable to create thread with 8MiB stack")};
    SetThreadDescription(thread, L"app-context");
    // `job` lives on this stack frame, so the function must not return before the thread is done.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    if (!job.context) return Err{"falha ao criar o contexto da aplicação: " + job.error};
    return std::move(*job.context);
}

}  // namespace morvane
