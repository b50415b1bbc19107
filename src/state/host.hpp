// What the application layer needs from the desktop shell. The GTK shell implements it;
// tests drive the application through a fake, without a display.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace morvane {

// Typed state handed to the shell once and looked up by type for the rest of the run.
class ManagedState {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        m_values.emplace(std::type_index(typeid(T)), std::move(value));
    }

    // The managed value of type T, or null when none was handed over.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        if (it == m_values.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::any> m_values;
};

// The application handle: what commands, tasks and threads reach the shell through.
class Host {
public:
    virtual ~Host() = default;

    // Runs fn on the event-loop thread; the only way back from a worker to the UI.
    virtual void dispatch(std::function<void()> fn) = 0;

    // Sends an event to the page. Callable from any thread; fire-and-forget.
    virtual void emit(const std::string& event, nlohmann::json payload) = 0;

    // Shows the native open-file dialog. Call on the event-loop thread; `done` runs there
    // with the chosen file, or nothing when the user cancelled.
    virtual void pick_file(const std::string& title,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;

    virtual ManagedState& state() = 0;
};

// The reply channel of one command call. Called exactly once, from any thread; the shell
// delivers the answer on the event-loop thread. `json` is the reply as JSON text: the result on
// success, the error value (an object or a plain string) on failure.
using ReplyFn = std::function<void(bool ok, std::string json)>;

// One command call as the shell hands it over.
struct Invocation {
    std::string name;
    nlohmann::json args;  // the argument object
    ReplyFn reply;
    Host* host = nullptr;  // the application handle
    std::string window;    // label of the calling window
};

// Takes a call and answers it through its reply, or returns false without answering:
// the shell then replies with its own not-found error.
using CommandHandler = std::function<bool(Invocation)>;

struct AppContext;  // app_config.hpp

// A shell module: configured from its entry of the module settings when the shell is built,
// and the owner of the built-in commands under "plugin:<name>|". A module that brings no state
// has no init.
struct ShellModule {
    std::string name;
    std::function<void(Host&, const AppContext&, const nlohmann::ordered_json& settings)> init;
};

}  // namespace morvane
