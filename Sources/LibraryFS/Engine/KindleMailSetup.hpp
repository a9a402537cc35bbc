#pragma once
// How the engine gets its mailer and its Send to Kindle service: both are built above this library
// (Sources/SendToKindle), so the set-up carries the mailer and a factory of the service. `inactive()` has
// `NoMailer` and a service that refuses every request.
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/KindleSendStore.hpp"
#include "Catalog/Threads/TaskGroup.hpp"
#include "LibraryFS/Engine/KindleEmailSending.hpp"
#include "LibraryFS/Engine/KindleMailer.hpp"

#include <functional>
#include <memory>

namespace tomery::libraryfs {

struct KindleMailSetup {
    struct Context {
        std::shared_ptr<catalog::BookStore> books;
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::shared_ptr<catalog::KindleSendStore> sends;
        std::shared_ptr<KindleMailer> mailer;
        // The engine's background tasks: a send job runs as one, and the engine's stop stops it.
        std::shared_ptr<catalog::TaskGroup> tasks;
    };

    std::shared_ptr<KindleMailer> mailer;
    std::function<std::shared_ptr<KindleEmailSending>(const Context&)> sender;

    static KindleMailSetup inactive();
};

}  // namespace tomery::libraryfs
