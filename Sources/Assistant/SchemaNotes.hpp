#pragma once
// The fixed texts of the schema tool: what each catalog table and column means and which tool changes it, the
// conventions of the catalog, and example statements. Keyed by exact names; built once, on first use, and never
// changed (safe to read from any thread).
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::assistant {

struct SchemaNotes {
    using ColumnNotes = std::map<std::string, std::string, std::less<>>;

    static const std::map<std::string, std::string, std::less<>>& tableNotes();
    // Table name to column name to note.
    static const std::map<std::string, ColumnNotes, std::less<>>& columnNotes();
    static const std::vector<std::string_view>& conventions();
    static const std::vector<std::string_view>& examples();
};

}  // namespace tomery::assistant
