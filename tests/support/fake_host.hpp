// A Host without a display: dispatched work and replies queue up and run on the test thread
// when it pumps, as the shell's event loop would run them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app.hpp"
#include "host.hpp"

namespace morvane::testing {

// What the page saw of one call.
struct CallRecord {
    std::string name;
    bool taken = false;
    int replies = 0;
    bool ok = false;
    std::string json;
    std::thread::id reply_thread;  // where the reply was delivered
    nlohmann::json value() const { return nlohmann::json::parse(json); }
};

class FakeHost final : public Host {
public:
    FakeHost() : m_loop_thread(std::this_thread::get_id()) {}
    ~FakeHost() override { shutdown_app(*this); }

    void dispatch(std::function<void()> fn) override {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(fn));
        }
        m_wake.notify_all();
    }

    void emit(const std::string& event, nlohmann::json payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(event, std::move(payload));
    }

    void pick_file(const std::string& title,
                   std::function<void(std::optional<std::filesystem::path>)> done) override {
        m_pick_titles.push_back(title);
        done(m_pick_answer);
    }

    ManagedState& state() override { return m_state; }

    // Hands a call to the handler the way the shell does: the reply is marshalled back onto
    // the loop, and counted.
    std::shared_ptr<CallRecord> invoke(const std::string& name,
                                       nlohmann::json args = nlohmann::json::object(),
                                       const CommandHandler& handler = dispatch_command) {
        auto record = std::make_shared<CallRecord>();
        record->name = name;
        m_calls.push_back(record);
        Invocation call;
        call.name = name;
        call.args = std::move(args);
        call.host = this;
        call.window = "main";
        call.reply = [this, record](bool ok, std::string json) {
            dispatch([this, record, ok, json = std::move(json)] {
                ++record->replies;
                record->ok = ok;
                record->json = json;
                record->reply_thread = std::this_thread::get_id();
                m_reply_order.push_back(record->name);
            });
        };
        record->taken = handler(std::move(call));
        return record;
    }

    // Runs queued work until `done` holds or the limit passes; false on time-out.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            run_pending();
            if (done()) return true;
            std::unique_lock lock(m_mutex);
            if (!m_wake.wait_until(lock, deadline, [&] { return !m_queue.empty(); })) return done();
        }
    }

    // Runs everything queued so far, on this thread.
    void run_pending() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(m_mutex);
                if (m_queue.empty()) return;
                fn = std::move(m_queue.front());
                m_queue.pop_front();
            }
            fn();
        }
    }

    // Pumps until every call taken so far has its reply.
    bool run_until_answered() {
        return run_until([this] {
            for (const auto& c : m_calls)
                if (c->taken && c->replies == 0) return false;
            return true;
        });
    }

    // The events emitted so far, in order.
    std::vector<std::pair<std::string, nlohmann::json>> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::thread::id loop_thread() const { return m_loop_thread; }
    const std::vector<std::string>& reply_order() const { return m_reply_order; }
    const std::vector<std::shared_ptr<CallRecord>>& calls() const { return m_calls; }
    std::optional<std::filesystem::path> m_pick_answer;
    std::vector<std::string> m_pick_titles;

private:
    std::thread::id m_loop_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::pair<std::string, nlohmann::json>> m_events;
    std::vector<std::shared_ptr<CallRecord>> m_calls;
    std::vector<std::string> m_reply_order;
    // Last, so it goes first: the runtime stops while the queue above still exists.
    ManagedState m_state;
};

}  // namespace morvane::testing
