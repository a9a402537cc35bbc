#pragma once
// The mailer that sends books to a Kindle, and the sender the engine holds. Both are built above this library;
// `NoMailer` and the inactive sender stand in until then.
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/KindleSendStore.hpp"

#include <functional>
#include <memory>

namespace tomery::libraryfs {

class KindleMailer {
public:
    virtual ~KindleMailer() = default;
};
class NoMailer : public KindleMailer {};

class KindleEmailSending {
public:
    virtual ~KindleEmailSending() = default;
};

struct KindleMailSetup {
    struct Context {
        std::shared_ptr<catalog::BookStore> books;
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::shared_ptr<catalog::KindleSendStore> sends;
        std::shared_ptr<KindleMailer> mailer;
    };

    std::shared_ptr<KindleMailer> mailer;
    std::function<std::shared_ptr<KindleEmailSending>(const Context&)> sender;

    static KindleMailSetup inactive();
};

}  // namespace tomery::libraryfs
