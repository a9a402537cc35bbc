// Planning: the main-format order of each offer, and what becomes of each prepared offer of a batch.
#include "LibraryFS/Import/ImportPipeline.hpp"

#include <algorithm>

namespace tomery::libraryfs {

using catalog::DuplicateIndex;
using catalog::ImportEventDraft;
using catalog::ImportOutcome;

namespace {

std::set<std::string> formatsOf(const std::vector<ImportOffer::File>& files) {
    std::set<std::string> formats;
    for (const auto& file : files) formats.insert(file.format);
    return formats;
}

// Ends with an opening quotation mark; the caller adds the known book's title and the closing one.
std::string reasonText(DuplicateIndex::Reason reason) {
    switch (reason) {
        case DuplicateIndex::Reason::sameFile: return "The same file as “";
        case DuplicateIndex::Reason::sameTitleAndAuthor: return "Same title and author as “";
        case DuplicateIndex::Reason::sameISBNAndTitle: return "Same ISBN and title as “";
    }
    return {};
}

}  // namespace

void ImportPipeline::orderFiles(std::vector<ImportOffer>& offers, catalog::MainFormatOrder order) {
    const auto formats = catalog::ranking(order);
    const auto rank = [&](const ImportOffer::File& file) {
        // A format missing from the ranking gets the ranking's length, so it sorts behind all
        // ranked ones: with three ranked formats it gets 3. The stable sort keeps files of equal
        // rank in their offered order.
        return std::find(formats.begin(), formats.end(), file.format) - formats.begin();
    };
    for (auto& offer : offers)
        std::stable_sort(offer.files.begin(), offer.files.end(),
                         [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
}

// Offers are decided one by one, and each decision is fed back into `index`, so a later offer can
// match a book planned earlier in the batch. Planned books carry negative temporary ids, catalog
// books positive ones; `nextTemp` therefore has to start below zero, and it counts down.
std::vector<ImportPipeline::Plan> ImportPipeline::planBatch(std::vector<Prepared> batch, DuplicateIndex& index,
                                                            std::int64_t& nextTemp, const Rules& rules,
                                                            std::vector<ImportEventDraft>& events,
                                                            ImportTally& tally) {
    std::vector<Plan> plans;
    const auto planNew = [&](Prepared& p) {
        const std::int64_t temp = nextTemp--;
        // Comes before the push, which moves `p` away. The main path is empty because the book has
        // no place yet.
        index.add({temp, p.title, "", formatsOf(p.offer.files)}, p.candidate);
        plans.push_back(NewBook{temp, std::move(p)});
    };

    for (auto& p : batch) {
        if (p.failure) {
            events.push_back({ImportOutcome::failed, p.title, p.failure, p.offer.sourcePaths(), std::nullopt, {}, false});
            tally.failed.push_back(p.title + ": " + *p.failure);
            continue;
        }
        // Forcing skips the lookup, but planNew still enters the book in the index.
        const auto decision = rules.force ? DuplicateIndex::Decision::newBook() : index.decide(p.candidate, rules.matchByTitle);
        if (decision.isNew()) {
            planNew(p);
            continue;
        }
        const auto& [known, reason, missing] = *decision.existing;
        std::vector<std::size_t> wanted;
        // With `skip` set, a catalog book gains no formats, while a book planned in this run still
        // does. Offered EPUB and PDF against a book having only the EPUB, `missing` holds “pdf”
        // and `wanted` becomes {1}.
        if (!(known.id > 0 && rules.skip))
            for (std::size_t i = 0; i < p.offer.files.size(); ++i)
                if (std::find(missing.begin(), missing.end(), p.offer.files[i].format) != missing.end())
                    wanted.push_back(i);

        if (!wanted.empty()) {
            std::vector<ImportOffer::File> files;
            std::vector<std::optional<std::string>> hashes;
            for (auto i : wanted) {
                files.push_back(p.offer.files[i]);
                hashes.push_back(i < p.candidate.files.size() ? p.candidate.files[i].hash : std::nullopt);
            }
            // Records the added formats under the known id, so that another offer of the same
            // format isn't attached again.
            index.add({known.id, known.title, known.mainPath, formatsOf(files)}, p.candidate);
            if (known.id < 0) {
                auto earlier = std::find_if(plans.begin(), plans.end(), [&](const Plan& plan) {
                    const auto* made = std::get_if<NewBook>(&plan);
                    return made && made->temp == known.id;
                });
                if (earlier != plans.end()) {
                    auto& first = std::get<NewBook>(*earlier).prepared;
                    // Grows both lists in step, since copyNewBook pairs files and hashes by
                    // position. The files go to the end, so the earlier offer keeps its main file;
                    // the later offer's details are not merged.
                    for (std::size_t k = 0; k < files.size(); ++k) {
                        first.offer.files.push_back(files[k]);
                        first.candidate.files.push_back({files[k].format, hashes[k]});
                    }
                } else {
                    // Planned in an earlier batch and not stored under a catalog id: a book of its own.
                    const std::int64_t temp = nextTemp--;
                    plans.push_back(NewBook{temp, std::move(p)});
                }
            } else {
                plans.push_back(Attach{known, std::move(p), std::move(files), std::move(hashes)});
            }
            continue;
        }

        std::vector<std::string> hashes;
        for (const auto& file : p.candidate.files)
            if (file.hash) {
                hashes.push_back(*file.hash);
                index.addHash(*file.hash, known.id);
            }
        // No hashes are logged when `skip` held back formats the book lacks, nor for a book with
        // only a temporary id, which is likewise left out of the event.
        const bool logsHashes = known.id > 0 && (!rules.skip || missing.empty());
        events.push_back({ImportOutcome::skipped, p.title, reasonText(reason) + known.title + "”", p.offer.sourcePaths(),
                          known.id > 0 ? std::optional<std::int64_t>(known.id) : std::nullopt,
                          logsHashes ? hashes : std::vector<std::string>{}, false});
        tally.skipped += 1;
    }
    return plans;
}

}  // namespace tomery::libraryfs
