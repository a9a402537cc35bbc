/*
 * Checks an application id by its length, suffix, first character and then every character.
 */
#include "Catalog/Settings/DesktopApplicationId.hpp"

namespace tomery::catalog {

namespace {

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool DesktopApplicationId::isValid(std::string_view id) {
    constexpr std::string_view suffix = ".desktop";
    // With "<=", a bare ".desktop" fails for having no name, and front() below never sees empty
    // text.
    if (id.size() <= suffix.size() || id.size() > 255 || !id.ends_with(suffix)) return false;
    if (!isAsciiAlnum(id.front()) && id.front() != '_') return false;
    for (char c : id)
        if (!isAsciiAlnum(c) && c != '.' && c != '_' && c != '-' && c != '+') return false;
    return true;
}

}  // namespace tomery::catalog
