// The desktop shell over GTK 3 and WebKitGTK: one window, the own-origin scheme, the bridge.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "host.hpp"
#include "result.hpp"

namespace morvane {

class Shell;

// The setup hook: runs once on the event-loop thread after the window exists; a failure stops
// the program with its text.
using SetupHook = std::function<Status<std::string>(Host&)>;

// The native open-file dialog behind Host::pick_file and "plugin:dialog|open".
ShellModule file_dialog_module();

class ShellBuilder {
public:
    ShellBuilder& module(ShellModule m);
    ShellBuilder& setup(SetupHook hook);
    ShellBuilder& commands(CommandHandler handler);
    // Prepares the shell; fails when there is no display or the context lacks the window `main`.
    [[nodiscard]] Result<std::unique_ptr<Shell>, std::string> build(AppContext context, int argc,
                                                                    char** argv);

private:
    std::vector<ShellModule> m_modules;
    SetupHook m_setup;
    CommandHandler m_commands;
};

class Shell final : public Host {
public:
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Runs the event loop until the window closes; the process's exit status.
    int run();

    void dispatch(std::function<void()> fn) override;
    void emit(const std::string& event, nlohmann::json payload) override;
    void pick_file(const std::string& title,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
    ManagedState& state() override;

    const AppContext& context() const;
    bool has_module(std::string_view name) const;

    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    friend class ShellBuilder;
    explicit Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace morvane
