/*
 * Turns the edited text and tag marks for several books into one DetailsEdit. The constructor
 * fills the fields from the shared details, and change later compares each field with that same
 * original, so untouched fields stay out of the edit.
 */
#include "Catalog/Records/SelectionDraft.hpp"

#include "Catalog/Records/BookDraft.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>

namespace tomery::catalog {

namespace {

std::string sharedText(const SharedDetails::Value& value) {
    return value.isMixed() ? std::string() : value.value().value_or("");
}

}  // namespace

// The fields read from original, not from shared, which has been moved from by then; original must
// stay declared before them.
SelectionDraft::SelectionDraft(SharedDetails shared)
    : original(std::move(shared)),
      authors(sharedText(original.authors)),
      series(sharedText(original.series)),
      publisher(sharedText(original.publisher)),
      published(sharedText(original.published)),
      language(sharedText(original.language)) {}

std::optional<std::string> SelectionDraft::change(const std::string& text, const SharedDetails::Value& original) {
    if (original.isMixed()) {
        if (metadata::text::trim(text, false).empty()) return std::nullopt;
        return text;
    }
    // Clearing a shared "Dune" returns an empty string, which is a change, while an empty field
    // with no shared value returns none.
    if (text == original.value().value_or("")) return std::nullopt;
    return text;
}

DetailsEdit SelectionDraft::detailsEdit() const {
    DetailsEdit edit;
    if (auto text = change(authors, original.authors)) edit.authors = BookDraft::authorNames(*text);
    const auto field = [](const std::string& text, const SharedDetails::Value& value,
                          std::optional<std::optional<std::string>>& target) {
        // The outer optional says that the field changes, the inner one holds its new text.
        if (auto changed = change(text, value)) target = std::optional<std::string>(std::move(*changed));
    };
    field(series, original.series, edit.series);
    field(publisher, original.publisher, edit.publisher);
    field(published, original.published, edit.published);
    field(language, original.language, edit.language);
    edit.addTags = added;
    edit.removeTags.assign(removed.begin(), removed.end());
    return edit;
}

void SelectionDraft::toggleRemoved(const std::string& name) {
    // erase returns how many entries it removed, so 0 means the tag was not struck yet.
    if (!removed.erase(name)) removed.insert(name);
}

void SelectionDraft::dropAdded(const std::string& name) { std::erase(added, name); }

void SelectionDraft::addTypedTags() {
    for (auto& name : normalizedTags({newTag})) {
        const auto sameName = [&](const std::string& other) { return metadata::text::equalsIgnoreCase(other, name); };
        if (std::ranges::any_of(added, sameName)) continue;
        // Adding a tag overrides its removal, so one name does not end up in both lists. This must
        // run before the move below, because sameName reads name.
        std::erase_if(removed, sameName);
        added.push_back(std::move(name));
    }
    newTag.clear();
}

}  // namespace tomery::catalog
