#pragma once
#include "Catalog/Records/HashCombine.hpp"
#include "Catalog/Records/ImportOutcome.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {

// One import event as the import pipeline hands it over, before it is stored.
struct ImportEventDraft {
    ImportOutcome outcome = ImportOutcome::added;
    std::string title;
    std::optional<std::string> detail;  // why the offer was skipped or failed
    std::vector<std::string> sources;   // the paths the offer came from
    std::optional<std::int64_t> bookID;
    std::vector<std::string> hashes;    // content hashes of those files
    bool trashed = false;

    bool operator==(const ImportEventDraft&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::ImportEventDraft> {
    std::size_t operator()(const tomery::catalog::ImportEventDraft& v) const noexcept {
        tomery::catalog::detail::HashCombine h;
        h.add(v.outcome).add(v.title).add(v.detail).add(v.sources.size());
        for (const auto& s : v.sources) h.add(s);
        h.add(v.bookID).add(v.hashes.size());
        for (const auto& s : v.hashes) h.add(s);
        return h.add(v.trashed).value();
    }
};
