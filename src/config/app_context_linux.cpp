// The context thread: a pthread with an explicit 8 MiB stack, whatever the environment's limits say.
#include <pthread.h>

#include "app_config.hpp"

namespace morvane {

namespace {

void* run_context_job(void* arg) {
    context_creation_task(*static_cast<ContextJob*>(arg));
    return nullptr;
}

}  // namespace

Result<AppContext, std::string> create_context_on_thread(EmbeddedFiles files) {
    // The job lives in this stack frame and the thread writes to it through a pointer, so nothing
    // may return between a successful create and the join.
    ContextJob job{std::move(files), std::nullopt, {}};
    const std::string no_thread = "unable to create thread with 8MiB stack";
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return Err{no_thread};
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attr, kContextStackSize);
    // `rc` keeps the first failure: if the stack size is refused, no thread is started, yet the
    // attributes are still destroyed before the error is returned.
    if (rc == 0) rc = pthread_create(&thread, &attr, run_context_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return Err{no_thread};
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (!job.context) return Err{"falha ao criar o contexto da aplicação: " + job.error};
    return std::move(*job.context);
}

}  // namespace morvane
