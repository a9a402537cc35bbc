/*
 * Builds the read-only "schema" tool and the JSON it answers with. Each call takes the table
 * schemas from the queries service, then tableJSON and columnJSON turn each one into an object and
 * join it by name to the fixed texts in SchemaNotes. The live schema decides what is listed, so a
 * note whose table or column isn't there is not shown, and a table without a note still appears.
 */
#include "Assistant/SchemaTool.hpp"

#include "Assistant/Schema.hpp"

namespace tomery::assistant {

namespace {

// A template so that it serves both the table notes and the column notes. A name without a note
// gives JSON null, which keeps the "note" member present in every row.
template <class Map>
JSON noteOf(const Map& notes, std::string_view name) {
    const auto found = notes.find(name);
    return found == notes.end() ? JSON() : JSON(found->second);
}

JSON texts(const std::vector<std::string_view>& items) {
    JSON::Array array;
    for (auto item : items) array.emplace_back(item);
    return JSON(std::move(array));
}

}  // namespace

JSON SchemaTool::columnJSON(const catalog::TableSchema::Column& column, const SchemaNotes::ColumnNotes& notes) {
    JSON::Object object{{"name", column.name}, {"type", column.type}, {"note", noteOf(notes, column.name)}};
    if (column.primaryKey) object.emplace("primaryKey", true);
    if (column.notNull) object.emplace("notNull", true);
    return JSON(std::move(object));
}

JSON SchemaTool::tableJSON(const catalog::TableSchema& table) {
    static const SchemaNotes::ColumnNotes none;
    const auto& all = SchemaNotes::columnNotes();
    const auto found = all.find(table.name);
    // A table that has no column notes gets the shared empty map, so its columns are still listed,
    // each with a null note.
    const auto& notes = found == all.end() ? none : found->second;
    JSON::Array columns;
    for (const auto& column : table.columns) columns.push_back(columnJSON(column, notes));
    return JSON::object(
        {{"name", table.name}, {"note", noteOf(SchemaNotes::tableNotes(), table.name)}, {"columns", JSON(columns)}});
}

Tool SchemaTool::make(const AssistantServices& services) {
    Tool tool;
    tool.name = "schema";
    tool.title = "Catalog schema";
    tool.description = "Every table in Tomery's catalog with its columns and what each means, plus example queries. "
                       "Read it before using query.";
    tool.input = Schema::object(JSON(JSON::Object{}));
    tool.readOnly = true;
    tool.destructive = false;
    tool.idempotent = true;
    tool.openWorld = false;
    // The closure keeps its own copy of this handle, not the services reference, which may be gone
    // by the time the tool runs.
    auto queries = services.queries;
    tool.run = [queries](const Arguments&) -> std::expected<JSON, ToolFailure> {
        auto tables = queries->tableSchemas();
        // One failure ends the call before anything is built, so a partial list of tables is never
        // returned.
        if (!tables) return std::unexpected(ToolFailure{tables.error().description()});
        JSON::Array listed;
        for (const auto& table : *tables) listed.push_back(tableJSON(table));
        return JSON::object({{"tables", JSON(std::move(listed))},
                             {"conventions", texts(SchemaNotes::conventions())},
                             {"examples", texts(SchemaNotes::examples())}});
    };
    return tool;
}

}  // namespace tomery::assistant
