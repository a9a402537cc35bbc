#pragma once
// The tool "schema": every table and view of the catalog as it is now, with its columns and the fixed notes on
// what each means, the catalog's conventions and example statements. Takes no arguments (any given are ignored).
#include "Assistant/AssistantServices.hpp"
#include "Assistant/SchemaNotes.hpp"
#include "Assistant/Tool.hpp"
#include "Catalog/Records/TableSchema.hpp"

namespace tomery::assistant {

struct SchemaTool {
    static Tool make(const AssistantServices& services);
    // {"name", "note" (or null), "columns"}.
    static JSON tableJSON(const catalog::TableSchema& table);
    // {"name", "type", "note" (or null)}, with "primaryKey": true and "notNull": true only when they hold.
    static JSON columnJSON(const catalog::TableSchema::Column& column, const SchemaNotes::ColumnNotes& notes);
};

inline Tool schemaTool(const AssistantServices& services) { return SchemaTool::make(services); }

}  // namespace tomery::assistant
