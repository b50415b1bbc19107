// The application layer as the shell sees it: the setup hook, the command handler, the end.
#pragma once

#include <string>

#include "app_state.hpp"
#include "host.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace morvane {

// The setup hook: opens the store and hands AppState, an empty PendingUpdate and the async
// runtime to the shell's state management. Runs once on the event-loop thread. A failure
// carries the text the shell reports before it stops the program.
[[nodiscard]] Status<std::string> setup_app(Host& host);

// What setup_app does after opening the store; tests hand in a store of their own.
void install_app_state(Host& host, Store store);

// The start-up library sync; setup hands over to it last.
void start_library_sync(Host& host);

// The command handler: takes the page's call and answers it exactly once through its reply,
// or returns false without answering when the name is no command. Call on the event-loop
// thread.
bool dispatch_command(Invocation call);

// Stops the async runtime (waits for running bodies). Call after the event loop ends and
// before the Host goes away, so no task reaches a half-destroyed Host.
void shutdown_app(Host& host);

}  // namespace morvane
