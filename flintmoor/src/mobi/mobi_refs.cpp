#include "mobi/mobi_refs.hpp"

#include "mobi/kf8.hpp"
#include "epub/links.hpp"
#include "mobi/mobi.hpp"

#include <fmt/format.h>

namespace flintmoor::mobi {

namespace {

std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) out.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// Path of `target` as written from a document in folder `from` (both package-relative, normalised).
std::string relative_path(const std::vector<std::string>& from, const std::string& target) {
    const auto to = segments(target);
    std::size_t common = 0;
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
    std::string out;
    for (std::size_t k = common; k < from.size(); ++k) out += "../";
    for (std::size_t k = common; k < to.size(); ++k) {
        out += to[k];
        if (k + 1 < to.size()) out += '/';
    }
    return out;
}

}  // namespace

HrefRewrite rewrite_hrefs(std::string_view text, std::string_view own_href, std::uint64_t position,
                          const std::map<std::string, std::size_t>& file_index) {
    HrefRewrite result;
    const std::map<std::string, std::size_t> none;
    std::size_t copied = 0;
    for (const auto& attr : links::find_attr_values(text, "a", "href")) {
        const auto resolved = links::resolve_href(own_href, static_cast<std::size_t>(position), attr.value, file_index, none);
        if (resolved.kind == links::ResolvedHref::Kind::Unchanged) continue;
        CrossReference reference;
        if (resolved.kind == links::ResolvedHref::Kind::NotFound) {
            reference.document = position;
            reference.target = CrossReference::Unresolvable{};
        } else {
            reference.document = resolved.file_position;
            if (resolved.fragment && !resolved.fragment->empty()) reference.target = *resolved.fragment;
            else reference.target = CrossReference::WholeDocument{};
        }
        result.text.append(text.substr(copied, attr.begin - copied));
        result.text.append(kFileposPlaceholder);
        copied = attr.end;
        result.references.push_back(std::move(reference));
    }
    result.text.append(text.substr(copied));
    return result;
}

std::map<std::string, std::uint32_t> resolve_filepos_links(const std::map<std::string, std::uint32_t>& images,
                                                           const std::vector<std::string>& document_hrefs) {
    std::map<std::string, std::uint32_t> table;
    std::vector<std::vector<std::string>> folders;
    folders.emplace_back();  // the package folder itself
    for (const auto& doc : document_hrefs) {
        auto parts = segments(kf8::normalize_path(doc));
        if (!parts.empty()) parts.pop_back();
        folders.push_back(std::move(parts));
    }
    for (const auto& [href, number] : images) {
        const std::string target = kf8::normalize_path(href);
        table.emplace(href, number);
        table.emplace(target, number);
        for (const auto& folder : folders) {
            const auto rel = relative_path(folder, target);
            table.emplace(rel, number);
            table.emplace("./" + rel, number);
        }
    }
    return table;
}

std::string rewrite_image_refs(std::string_view text, const std::map<std::string, std::uint32_t>& table) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t at = text.find("src=\""); at != std::string_view::npos; at = text.find("src=\"", at + 5)) {
        if (at > 0 && !std::isspace(static_cast<unsigned char>(text[at - 1]))) continue;
        const auto close = text.find('"', at + 5);
        if (close == std::string_view::npos) break;
        const std::string value(text.substr(at + 5, close - at - 5));
        auto it = table.find(value);
        if (it == table.end()) it = table.find(links::percent_decode_bytes(value));
        if (it == table.end()) continue;
        out.append(text.substr(copied, at - copied));
        out += fmt::format("recindex=\"{:05}\"", it->second);
        copied = close + 1;
        at = close - 4;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace flintmoor::mobi
