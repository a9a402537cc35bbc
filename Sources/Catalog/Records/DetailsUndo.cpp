/*
 * Hashes an undo from its three fields, so equal undos hash alike.
 */
#include "Catalog/Records/DetailsUndo.hpp"

#include "Catalog/Records/HashCombine.hpp"

std::size_t std::hash<tomery::catalog::DetailsUndo>::operator()(const tomery::catalog::DetailsUndo& u) const noexcept {
    return tomery::catalog::detail::HashCombine().add(u.id).add(u.edit).add(u.lastNameKey).value();
}
