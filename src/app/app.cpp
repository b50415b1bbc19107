// Start-up and end of the application layer, and the dispatcher that runs each command in its mode.
#include "app.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "activation.hpp"
#include "commands.hpp"
#include "library.hpp"

namespace morvane {
namespace {

// The start-up sync's thread. It uses the host, so closing joins it before the host goes:
// a program closed mid-sync waits for the pass to end instead of leaving it running.
class StartupSync {
public:
    explicit StartupSync(Host& host) : m_thread([&host] { background_library_sync(host); }) {}
    StartupSync(const StartupSync&) = delete;
    StartupSync& operator=(const StartupSync&) = delete;
    ~StartupSync() { join(); }

    void join() {
        std::lock_guard lock(m_mutex);
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::thread m_thread;
};

// The call's reply channel, answered at most once whatever path a call takes.
class ReplyOnce {
public:
    explicit ReplyOnce(ReplyFn fn) : m_state(std::make_shared<State>(std::move(fn))) {}

    void operator()(const Answer& answer) const {
        if (m_state->done.exchange(true)) return;
        if (m_state->fn) m_state->fn(answer.ok, answer.json);
    }

private:
    struct State {
        explicit State(ReplyFn f) : fn(std::move(f)) {}
        ReplyFn fn;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> m_state;
};

std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "falha desconhecida";
    }
}

// The answer of an asynchronous command whose task failed or was cancelled.
Answer task_failure(const CommandSpec& spec, uint64_t task, const std::string& what) {
    std::string description =
        "a tarefa " + std::to_string(task) + " (" + std::string(spec.name) + ") " + what;
    if (spec.family == CommandFamily::Update) return Answer::failure_text(description);
    std::string text(spec.failure_text);
    auto at = text.find("{}");
    if (at != std::string::npos) text.replace(at, 2, description);
    return Answer::failure(CommandError{text, {}, {}});
}

Answer sync_failure(const CommandSpec& spec, const std::string& what) {
    std::string text = "o comando " + std::string(spec.name) + " falhou inesperadamente: " + what;
    if (spec.family == CommandFamily::Update) return Answer::failure_text(text);
    return Answer::failure(CommandError{text, {}, {}});
}

// Reads the arguments and runs the body here, on the event-loop thread.
Answer run_synchronous(const CommandSpec& spec, const Invocation& call) {
    try {
        auto body = spec.bind(CallContext{spec.name, call.args, call.host});
        if (!body) return Answer::failure_text(body.error());
        return body.value()();
    } catch (...) {
        // Nothing may unwind into the shell's event loop.
        return sync_failure(spec, describe(std::current_exception()));
    }
}

void run_asynchronous(const CommandSpec& spec, std::shared_ptr<const Invocation> call, ReplyOnce reply) {
    std::shared_ptr<Runtime> shared = call->host ? call->host->state().get<Runtime>() : nullptr;
    if (!shared) {
        reply(Answer::failure_text(missing_state_text(spec.name, "runtime")));
        return;
    }
    // The runtime joins its threads before it goes, so its jobs may hold it by address.
    Runtime* runtime = shared.get();
    const uint64_t task = runtime->next_task_id();
    auto cancelled = [&spec, task, reply] { reply(task_failure(spec, task, "foi cancelada")); };

    runtime->spawn(Job{
        [&spec, call, reply, runtime, task, cancelled] {
            BoundBody body;
            try {
                auto bound = spec.bind(CallContext{spec.name, call->args, call->host});
                if (!bound) {
                    reply(Answer::failure_text(bound.error()));
                    return;
                }
                body = std::move(bound.value());
            } catch (...) {
                reply(task_failure(spec, task, "falhou: " + describe(std::current_exception())));
                return;
            }
            // The worker hands the body over and is free again at once.
            runtime->spawn_blocking(Job{
                [&spec, body = std::move(body), reply, task] {
                    try {
                        reply(body());
                    } catch (...) {
                        reply(task_failure(spec, task, "falhou: " + describe(std::current_exception())));
                    }
                },
                cancelled,
            });
        },
        cancelled,
    });
}

}  // namespace

void run_command(const CommandSpec& spec, Invocation call) {
    ReplyOnce reply(std::move(call.reply));
    call.reply = nullptr;
    if (spec.mode == CommandMode::Synchronous)
        reply(run_synchronous(spec, call));
    else
        run_asynchronous(spec, std::make_shared<const Invocation>(std::move(call)), reply);
}

bool dispatch_command(Invocation call) {
    const CommandSpec* spec = find_command(call.name);
    if (!spec) return false;
    run_command(*spec, std::move(call));
    return true;
}

Status<std::string> setup_app(Host& host) {
    auto store = open_store();
    if (!store) return Err{store.error().text()};
    // Before any command can start an import or a download of its own.
    remove_stale_work(library_dir(), downloads_dir());
    try {
        install_app_state(host, std::move(store.value()));
    } catch (const std::system_error& e) {
        return Err{std::string("não foi possível iniciar a sincronização da biblioteca: ") + e.what()};
    }
    return ok_unit;
}

void install_app_state(Host& host, Store store) {
    host.state().manage(std::make_shared<AppState>(std::move(store)));
    host.state().manage(std::make_shared<PendingUpdate>());
    host.state().manage(std::make_shared<Runtime>());
    host.state().manage(std::make_shared<ClosingFlag>());
    start_library_sync(host);
}

void start_library_sync(Host& host) {
    host.state().manage(std::make_shared<StartupSync>(host));
}

void shutdown_app(Host& host) {
    if (auto closing = host.state().get<ClosingFlag>()) closing->closing.store(true);
    if (auto sync = host.state().get<StartupSync>()) sync->join();
    if (auto runtime = host.state().get<Runtime>()) runtime->shutdown();
}

}  // namespace morvane
