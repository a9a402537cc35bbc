/*
 * Picks the one file of a book to mail, or words the reason why none can go. The choice drops
 * formats missing from the accepted list, orders the rest by preference and takes the first within
 * the size limit. When accepted files exist but all are too large, the refusal gives a size; when
 * none exist, it is built from the format names.
 */
#include "SendToKindle/KindleFormats.hpp"

#include "Metadata/TextTools.hpp"
#include "SendToKindle/KindleLimits.hpp"

#include <algorithm>

namespace tomery::sendtokindle {

namespace {

// The position in the accepted list, or the list's size when absent: "epub" gives 0, "htm" 5,
// "mobi" 6. Letter case must match.
std::size_t preference(std::string_view format) {
    return static_cast<std::size_t>(std::find(KindleFormats::accepted.begin(), KindleFormats::accepted.end(), format) -
                                    KindleFormats::accepted.begin());
}

}  // namespace

bool KindleFormats::isRetired(std::string_view format) {
    return format == "mobi" || format == "azw" || format == "prc";
}

KindleFormats::Choice KindleFormats::choose(const std::vector<KindleCandidate>& candidates) {
    if (candidates.empty()) return Choice::refuse("its file is missing");
    std::vector<KindleCandidate> kept;
    for (const auto& c : candidates)
        if (preference(c.format) < accepted.size()) kept.push_back(c);
    std::stable_sort(kept.begin(), kept.end(), [](const KindleCandidate& a, const KindleCandidate& b) {
        return preference(a.format) < preference(b.format);
    });
    if (!kept.empty()) {
        for (const auto& c : kept)
            if (c.size <= KindleLimits::bytes) return Choice::send(c);
        // Every kept file is over the limit here; the text names the most preferred, even if
        // another is smaller.
        const auto& first = kept.front();
        return Choice::refuse("is " + KindleLimits::sizeText(first.size) + " as " +
                              metadata::text::toUpper(first.format) +
                              "; Amazon takes up to 50 MB by email. Copy it to a Kindle by USB instead");
    }
    std::set<std::string> formats;
    for (const auto& c : candidates) formats.insert(c.format);
    return Choice::refuse(onlyReason(formats));
}

std::string KindleFormats::onlyReason(const std::set<std::string>& formats) {
    std::vector<std::string> words;
    for (const auto& f : formats) words.push_back(metadata::text::toUpper(f));
    std::string list;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) list += i + 1 == words.size() ? " and " : ", ";
        list += words[i];
    }
    // A single format that isn't retired changes the wording: "azw" with "mobi" gives "no longer
    // takes", "azw" with "docx" gives "doesn't take".
    const bool retired = std::all_of(formats.begin(), formats.end(), [](const std::string& f) { return isRetired(f); });
    return "has only " + list + ", which Amazon " + (retired ? "no longer takes" : "doesn't take") + " by email";
}

}  // namespace tomery::sendtokindle
