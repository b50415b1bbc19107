// The application's shared state: the open store and the switch, behind poisoning locks.
#pragma once

#include <any>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"
#include "result.hpp"
#include "store.hpp"

namespace morvane {

class Host;

// The error record of the program's own commands. Written with its keys in alphabetical order.
struct CommandError {
    std::string message;
    std::optional<std::string> code;       // only "needs_version"
    std::optional<std::string> suggested;  // a library version id, only with a code

    static CommandError from(const CoreError& error);
    static CommandError from(const LibraryError& error);
    bool operator==(const CommandError&) const = default;
};

// {"code":…,"message":…,"suggested":…}, absent ones left out.
std::string write_compact(const CommandError& error);

inline constexpr const char* kPoisonedText = "estado interno travado";

// A mutex around a value that stays marked for good when a holder leaves by an escaping
// exception, so later holders know the value may be half-changed.
template <class T>
class PoisonMutex {
public:
    template <class... A>
    explicit PoisonMutex(A&&... args) : m_value(std::forward<A>(args)...) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)),
              m_lock(std::move(other.m_lock)),
              m_exceptions(other.m_exceptions) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            // Leaving while an exception unwinds through the section marks the lock.
            if (m_owner && m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions)
                m_owner->m_poisoned.store(true);
        }

        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }

    private:
        friend class PoisonMutex;
        Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
            : m_owner(owner), m_lock(std::move(lock)), m_exceptions(std::uncaught_exceptions()) {}

        PoisonMutex* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    // Waits for the lock; nothing when the lock is marked (it is released again at once).
    std::optional<Guard> lock() {
        std::unique_lock lock(m_mutex);
        if (m_poisoned.load()) return std::nullopt;
        return Guard(this, std::move(lock));
    }

    // Never waits; nothing when another holder has it or the lock is marked.
    std::optional<Guard> try_lock() {
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock() || m_poisoned.load()) return std::nullopt;
        return Guard(this, std::move(lock));
    }

    bool poisoned() const { return m_poisoned.load(); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned{false};
    T m_value;
};

using StoreGuard = PoisonMutex<Store>::Guard;
using SwitchGuard = PoisonMutex<Unit>::Guard;

// Managed for the whole run. Lock order: switch_mutex before store_mutex.
struct AppState {
    explicit AppState(Store store) : store_mutex(std::move(store)) {}

    PoisonMutex<Store> store_mutex;
    PoisonMutex<Unit> switch_mutex;  // held by the one activation that runs; only tried
};

// The store under its lock, or "estado interno travado" when the lock is marked.
[[nodiscard]] Result<StoreGuard, CommandError> lock_store(AppState& state);

// The switch for one activation, or nothing when one runs or the switch is marked (both
// read as busy).
[[nodiscard]] std::optional<SwitchGuard> try_lock_switch(AppState& state);

// The update found by the last check, as the updater module describes it. Its mutex is held
// only to take, empty or replace the content, never together with store_mutex.
class PendingUpdate {
public:
    void replace(std::any update) {
        std::lock_guard lock(m_mutex);
        m_update = std::move(update);
    }
    std::any take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_update, std::any{});
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_update.reset();
    }
    bool empty() const {
        std::lock_guard lock(m_mutex);
        return !m_update.has_value();
    }

private:
    mutable std::mutex m_mutex;
    std::any m_update;
};

// Raised when the program closes, so a body that waits on the user (the file dialog) or on the
// network lets go and the runtime can stop.
struct ClosingFlag {
    std::atomic<bool> closing{false};
};

// AppState from the application handle; null before the setup hook has run.
[[nodiscard]] std::shared_ptr<AppState> app_state(Host& host);

}  // namespace morvane
