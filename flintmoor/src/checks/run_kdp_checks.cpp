// The validation entry point over the EPUB input model.
#include "checks/checks.hpp"
#include "kdp_rules.hpp"
#include "epub/opf.hpp"

namespace flintmoor::kdp_rules {

// Fills a checks::Book field by field from the parsed package and returns what checks::run_all
// finds in it. A package field that a check needs has to be carried over here, because the checks
// take the Book and not the Package.
Findings run_kdp_checks(const opf::Package& package) {
    checks::Book book;
    book.opf_path = package.opf_path;
    book.base_dir = package.base_dir;
    book.package_version = package.package_version;
    book.kind = package.kind;
    book.title = package.title;
    book.language = package.language;
    book.manifest_items = package.manifest_items;
    book.itemrefs = package.itemrefs;
    book.spine = package.spine;
    book.dictionary_in_language = package.dictionary_in_language;
    book.dictionary_out_language = package.dictionary_out_language;
    book.default_lookup_index = package.default_lookup_index;
    book.dc_types = package.dc_types;
    book.fixed_layout = package.fixed_layout;
    book.original_resolution = package.original_resolution;
    // The cover is the one field worked out here, from the whole package, rather than carried
    // over.
    book.cover_href = opf::find_cover_image(package);
    return checks::run_all(book);
}

}  // namespace flintmoor::kdp_rules
