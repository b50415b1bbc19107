// The program: assembles the shell from its modules, the application's hooks and the compiled
// context, and runs the event loop.
#include <cstdlib>
#include <iostream>

#include "app.hpp"
#include "app_config.hpp"
#include "shell.hpp"
#include "update.hpp"

namespace morvane {

int run_app(int argc, char** argv) {
    ShellBuilder builder;
    builder.module(file_dialog_module());
    builder.module(updater_module());
    builder.setup([](Host& host) { return setup_app(host); });
    builder.commands(dispatch_command);

    auto context = create_context_on_thread(EmbeddedFiles::compiled());
    if (!context) {
        std::cerr << context.error() << std::endl;
        return 101;
    }
    auto shell = builder.build(std::move(context).value(), argc, argv);
    if (!shell) {
        std::cerr << "erro ao iniciar o Morvane: " << shell.error() << std::endl;
        return 101;
    }
    int status = shell.value()->run();
    shutdown_app(*shell.value());
    return status;
}

}  // namespace morvane

int main(int argc, char** argv) {
    return morvane::run_app(argc, argv);
}
