// Prints the Content-Security-Policy the program sends with its document, from the compiled
// configuration and page table, so the page tests can serve ui/ to other browsers under the very
// same policy (script hash included).
#include <iostream>

#include "app_config.hpp"
#include "embedded.hpp"

int main() {
    const auto served = morvane::serve_embedded(morvane::EmbeddedFiles::compiled(), "/index.html",
                                                morvane::embedded_app_config().csp);
    if (!served || !served->policy) {
        std::cerr << "served-policy: the compiled table serves no document\n";
        return 1;
    }
    std::cout << *served->policy << "\n";
    return 0;
}
