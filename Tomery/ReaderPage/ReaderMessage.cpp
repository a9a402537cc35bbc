/*
 * Turns the loosely typed map a page posts into one typed message, with its sizes and ranges
 * limited. decode() picks a decoder by the "type" word, and the decoders draw their fields through
 * a few helpers that check the stored type before converting. A missing required field rejects the
 * whole message, while a bad optional one is left out or replaced by a default.
 */
#include "ReaderMessage.hpp"

#include "Metadata/TextTools.hpp"

#include <algorithm>
#include <cmath>

namespace tomery::app {

namespace text = metadata::text;

namespace {

// Looks at the stored type first because QVariant would also convert texts and booleans: the text
// "12" is none here, not 12.
std::optional<double> numberIn(const QVariantMap& body, const QString& key) {
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    switch (it->typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return it->toDouble();
    default:
        return std::nullopt;
    }
}

std::optional<std::int64_t> wholeIn(const QVariantMap& body, const QString& key) {
    const auto number = numberIn(body, key);
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number) return std::nullopt;
    // Below 2^53, about 9.007e15, a double holds every whole number exactly, so the cast neither
    // rounds nor overflows. 3.0 gives 3; 3.5 gives none.
    if (std::fabs(*number) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

// An entry needs a label that isn't empty and an href that is a text, though that one may be
// empty. Depth is forgiving: 9 becomes 6, -1 becomes 0, and a missing or fractional one becomes 0.
std::optional<ReaderTOCEntry> tocEntry(std::int64_t position, const QVariantMap& element) {
    auto label = ReaderMessage::text(element, QStringLiteral("label"), 300);
    if (!label || label->empty()) return std::nullopt;
    auto href = ReaderMessage::text(element, QStringLiteral("href"), 2000);
    if (!href) return std::nullopt;
    const auto depth = wholeIn(element, QStringLiteral("depth")).value_or(0);
    return ReaderTOCEntry{position, std::move(*label), std::move(*href), static_cast<int>(std::clamp<std::int64_t>(depth, 0, 6))};
}

// Never rejects the message: without a usable title or contents the book still counts as opened.
// One element that isn't an object drops the whole list, while an object with bad fields drops
// only itself.
std::optional<ReaderMessage> opened(const QVariantMap& body) {
    ReaderMessage::Opened message;
    message.title = ReaderMessage::text(body, QStringLiteral("title"), 500);
    const QVariant toc = body.value(QStringLiteral("toc"));
    if (toc.typeId() == QMetaType::QVariantList) {
        const QVariantList elements = toc.toList();
        const bool allObjects = std::all_of(elements.begin(), elements.end(),
                                            [](const QVariant& v) { return v.typeId() == QMetaType::QVariantMap; });
        if (allObjects) {
            // The cap counts elements sent, not entries kept. Ids are places in the sent list, so
            // skipping the second of three leaves ids 0 and 2.
            const auto count = std::min<qsizetype>(elements.size(), ReaderMessage::maxTOCEntries);
            for (qsizetype i = 0; i < count; ++i)
                if (auto entry = tocEntry(i, elements[i].toMap())) message.toc.push_back(std::move(*entry));
        }
    }
    return ReaderMessage{std::move(message)};
}

// The place and the fraction are required, since a position can't be given without them;
// everything else may be missing.
std::optional<ReaderMessage> relocated(const QVariantMap& body) {
    ReaderMessage::Relocated message;
    auto cfi = ReaderMessage::text(body, QStringLiteral("cfi"), 4000);
    if (!cfi) return std::nullopt;
    message.cfi = std::move(*cfi);
    const auto fraction = numberIn(body, QStringLiteral("fraction"));
    if (!fraction || !std::isfinite(*fraction)) return std::nullopt;
    // Clamping comes after the finite check, as NaN would pass through it; 1.02 becomes 1.
    message.fraction = std::clamp(*fraction, 0.0, 1.0);
    const auto minutes = numberIn(body, QStringLiteral("minutesLeftInChapter"));
    message.minutesLeft = minutes && std::isfinite(*minutes) ? std::max(*minutes, 0.0) : 0.0;
    const auto page = wholeIn(body, QStringLiteral("page"));
    const auto pages = wholeIn(body, QStringLiteral("pages"));
    // The two numbers are kept only as a sensible pair: 3 of 12 stays, 0 of 12 or 13 of 12 is left
    // out and the rest of the message still counts.
    if (page && pages && *pages >= 1 && *pages <= 100'000 && *page >= 1 && *page <= *pages)
        message.page = std::pair{*page, *pages};
    message.chapter = ReaderMessage::text(body, QStringLiteral("chapter"), 300);
    message.href = ReaderMessage::text(body, QStringLiteral("href"), 2000);
    return ReaderMessage{std::move(message)};
}

// Only web and mail addresses become links. A relative address has no scheme, so it decodes to
// none like any other scheme.
std::optional<ReaderMessage> link(const QVariantMap& body) {
    const auto href = ReaderMessage::text(body, QStringLiteral("href"), 2000);
    if (!href) return std::nullopt;
    const QUrl url(QString::fromStdString(*href), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto"))
        return std::nullopt;
    return ReaderMessage{ReaderMessage::Link{url}};
}

}  // namespace

std::optional<std::string> ReaderMessage::text(const QVariantMap& body, const QString& key, std::size_t limit) {
    const auto it = body.find(key);
    if (it == body.end() || it->typeId() != QMetaType::QString) return std::nullopt;
    const std::string whole = it->toString().toStdString();
    // Trimming first keeps leading blanks from using up the limit. A text of blanks alone gives an
    // empty string, not none.
    return std::string(text::graphemePrefix(text::trim(whole), limit));
}

std::optional<ReaderMessage> ReaderMessage::decode(const QVariant& body) {
    if (body.typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap map = body.toMap();
    const QVariant type = map.value(QStringLiteral("type"));
    if (type.typeId() != QMetaType::QString) return std::nullopt;
    const QString word = type.toString();
    if (word == QLatin1String("ready")) return ReaderMessage{Ready{}};
    if (word == QLatin1String("escape")) return ReaderMessage{Escape{}};
    if (word == QLatin1String("failed"))
        return ReaderMessage{Failed{text(map, QStringLiteral("message"), 500).value_or("")}};
    if (word == QLatin1String("opened")) return opened(map);
    if (word == QLatin1String("relocate")) return relocated(map);
    if (word == QLatin1String("link")) return link(map);
    return std::nullopt;
}

}  // namespace tomery::app
