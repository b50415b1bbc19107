// The context thread on Windows: CreateThread with an 8 MiB stack reservation.
#include <windows.h>

#include "app_config.hpp"

namespace morvane {

namespace {

DWORD WINAPI run_context_job(LPVOID arg) {
    context_creation_task(*static_cast<ContextJob*>(arg));
    return 0;
}

}  // namespace

Result<AppContext, std::string> create_context_on_thread(EmbeddedFiles files) {
    ContextJob job{std::move(files), std::nullopt, {}};
    // With the reservation flag the 8 MiB are reserved address space; without it the size would
    // set the initially committed memory instead.
    HANDLE thread = CreateThread(nullptr, kContextStackSize, run_context_job, &job,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return Err{std::string("unable to create thread with 8MiB stack")};
    SetThreadDescription(thread, L"app-context");
    // The thread writes into the local `job`, so the wait has to finish before the result is read
    // or this frame ends.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    if (!job.context) return Err{"falha ao criar o contexto da aplicação: " + job.error};
    return std::move(*job.context);
}

}  // namespace morvane
