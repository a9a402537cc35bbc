#pragma once
// What the reader page posts, decoded and bounded. A body that is not an object with a known "type", or misses a
// required field, decodes to none; texts are trimmed and cut to a number of user-perceived characters.
#include <QUrl>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tomery::app {

// One entry of the book's contents; `id` is its position in the list the page sent.
struct ReaderTOCEntry {
    std::int64_t id = 0;
    std::string label;
    std::string href;
    int depth = 0;  // 0…6
    bool operator==(const ReaderTOCEntry&) const = default;
};

struct ReaderMessage {
    struct Opened {
        std::optional<std::string> title;
        std::vector<ReaderTOCEntry> toc;
        bool operator==(const Opened&) const = default;
    };
    struct Relocated {
        std::string cfi;
        double fraction = 0;
        std::optional<std::string> chapter;
        std::optional<std::string> href;
        double minutesLeft = 0;
        std::optional<std::pair<std::int64_t, std::int64_t>> page;  // page, pages
        bool operator==(const Relocated&) const = default;
    };
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    struct Link {
        QUrl url;
        bool operator==(const Link&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct Escape {
        bool operator==(const Escape&) const = default;
    };

    std::variant<Opened, Relocated, Failed, Link, Ready, Escape> value;
    bool operator==(const ReaderMessage&) const = default;

    static constexpr std::size_t maxTOCEntries = 3000;

    // The message a body stands for (a JSON object as the page's bridge delivers it), or none.
    static std::optional<ReaderMessage> decode(const QVariant& body);
    // A text field, trimmed and cut to `limit` characters; none when missing or not text.
    static std::optional<std::string> text(const QVariantMap& body, const QString& key, std::size_t limit);
};

}  // namespace tomery::app
