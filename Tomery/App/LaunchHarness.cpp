/*
 * Keeps the harness's hooks in one function-local static and calls them on demand; an empty hook
 * gives a null pointer instead of a std::bad_function_call.
 */
#include "LaunchHarness.hpp"

#include "Tomery/BookBrowser/ListProbe.hpp"

namespace tomery::app {

LaunchHarness::Hooks& LaunchHarness::hooks() {
    static Hooks installed;
    return installed;
}

std::unique_ptr<LaunchHarness> LaunchHarness::make(Setup setup) {
    const auto& make = hooks().makeRun;
    return make ? make(std::move(setup)) : nullptr;
}

std::shared_ptr<ListProbe> LaunchHarness::listProbe() {
    const auto& probe = hooks().listProbe;
    return probe ? probe() : nullptr;
}

}  // namespace tomery::app
