#include "Catalog/Queries/SearchIndex.hpp"

#include <unordered_set>

namespace tomery::catalog {

namespace {

// The conditions joined by AND. A long chain is split into parenthesised runs so that a pasted page of words stays
// within SQLite's expression depth (1000); the conditions and their order are the same.
SQLFragment allOf(const std::vector<SQLFragment>& conditions) {
    constexpr std::size_t run = 64;
    if (conditions.size() <= run) return SQLFragment::joined(conditions, " AND ");
    std::vector<SQLFragment> runs;
    for (std::size_t i = 0; i < conditions.size(); i += run) {
        const std::vector<SQLFragment> part(conditions.begin() + static_cast<std::ptrdiff_t>(i),
                                            conditions.begin() + static_cast<std::ptrdiff_t>(std::min(conditions.size(), i + run)));
        runs.push_back(SQLFragment("(").append(SQLFragment::joined(part, " AND ")).append(")"));
    }
    return allOf(runs);
}

}  // namespace

SQLFragment SearchIndex::matchSQL(const SearchQuery::Match& match) {
    SQLFragment sql("SELECT rowid FROM \"booksFTS\" WHERE \"booksFTS\" MATCH ");
    sql.appendValue(match.all);
    if (match.words.empty()) return sql;

    std::vector<SQLFragment> conditions;
    std::unordered_set<std::string_view> seen;  // a repeated word adds the same condition again
    for (const auto& word : match.words) {
        if (!seen.insert(word).second) continue;
        SQLFragment c("(\"s\".rowid IN (SELECT rowid FROM \"summaryFTS\"(");
        c.appendValue(word).append(")) OR EXISTS (SELECT 1 FROM \"booksFTS\"(");
        c.appendValue(word).append(") WHERE rowid = \"s\".rowid))");
        conditions.push_back(std::move(c));
    }
    if (match.fields) {
        SQLFragment c("EXISTS (SELECT 1 FROM \"booksFTS\"(");
        c.appendValue(*match.fields).append(") WHERE rowid = \"s\".rowid)");
        conditions.push_back(std::move(c));
    }
    std::string anyWord;
    for (std::size_t i = 0; i < match.words.size(); ++i) anyWord += (i ? " OR " : "") + match.words[i];
    sql.append(" UNION ALL SELECT \"s\".rowid FROM \"summaryFTS\"(").appendValue(anyWord).append(") AS \"s\" WHERE ");
    sql.append(allOf(conditions));
    return sql;
}

}  // namespace tomery::catalog
