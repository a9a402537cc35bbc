// The read-only query runner and the query tool, each figure against a baseline of the same run:
//   1. how long a runaway statement takes to fail through the query tool, against its 5 s limit (goal: ratio at
//      most 1.05);
//   2. the median time of 5,000 rows of 10 columns through the query tool (runner, conversion and the encoded
//      reply), against stepping the same rows on a plain reader connection of the catalog (goal: 3), with the
//      runner alone and the reply alone beside it. The tool keeps every row and the reply at once, so glibc's
//      heap trimming and the page faults after it weigh on the tool's figure; run with
//      MALLOC_TRIM_THRESHOLD_=268435456 to see the figure without them.
#include "Assistant/QueryTool.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Queries/LibraryQueries.hpp"

#include "BenchSupport.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace tomery;
using namespace std::chrono_literals;

namespace {

constexpr int rounds = 15;
constexpr const char* rowsSQL =
    "SELECT id, title, author, seriesName, seriesIndex, fileSize, addedAt, isMissing, coverState, deletedAt "
    "FROM books ORDER BY id LIMIT 5000";

double median(std::vector<double> values) { return bench::percentile(std::move(values), 0.5); }

}  // namespace

int main() {
    char pattern[] = "/tmp/tomery-query-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path folder(pattern);
    int status = 0;
    {
        auto database = catalog::TomeryDatabase::open(folder);
        if (!database) {
            std::fprintf(stderr, "%s\n", database.error().description().c_str());
            return 1;
        }
        auto filled = (*database)->write([](catalog::Connection& c) {
            return c.execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 5000) "
                "INSERT INTO books (path, fileSize, fileModified, title, sortTitle, author, authorSort, seriesName, "
                "seriesIndex, addedAt) SELECT '/books/' || i || '.epub', 1000 + i, 1.5, 'Title ' || i, 'Title ' || i, "
                "'Author ' || (i % 97), 'Author', CASE WHEN i % 3 = 0 THEN 'Series ' || (i % 11) END, i % 7 + 0.5, "
                "1700000000.25 + i FROM n");
        });
        if (!filled) {
            std::fprintf(stderr, "%s\n", filled.error().description().c_str());
            return 1;
        }
        assistant::AssistantServices services;
        services.queries = std::make_shared<catalog::LibraryQueries>(*database);
        const auto tool = assistant::queryTool(services);

        // 5,000 rows of 10 columns.
        bench::Stopwatch watch;
        assistant::Arguments rows{{{"sql", assistant::JSON(rowsSQL)}, {"limit", assistant::JSON(5000)}}};
        std::vector<double> plain;
        std::vector<double> throughTool;
        std::vector<double> runnerAlone;
        std::vector<double> conversion;
        std::size_t replyBytes = 0;
        for (int round = 0; round < rounds; ++round) {
            watch.restart();
            std::size_t stepped = 0;
            auto read = (*database)->read([&](catalog::Connection& c) {
                return c.forEachRow(rowsSQL, {}, [&](const catalog::Row& row) -> catalog::DbResult<void> {
                    stepped += row.size();
                    return {};
                });
            });
            plain.push_back(watch.seconds());
            if (!read || stepped != 50'000) status = 1;

            {
                watch.restart();
                auto result = services.queries->runQuery(rowsSQL, {}, 5000, 5s);
                runnerAlone.push_back(watch.seconds());
                watch.restart();
                if (result) (void)assistant::QueryTool::reply(*result, 1ms).encoded();
                conversion.push_back(watch.seconds());
            }

            watch.restart();
            const auto reply = tool.call(rows);
            throughTool.push_back(watch.seconds());
            replyBytes = reply.encoded().size();
            if (*reply.member("isError")->boolValue()) status = 1;
        }
        bench::printRatio("5,000 rows x 10 columns via the query tool (goal 3)", median(throughTool) * 1000,
                          median(plain) * 1000, "ms");
        bench::printRatio("  of which the runner alone", median(runnerAlone) * 1000, median(plain) * 1000, "ms");
        bench::printRatio("  of which the reply and its text", median(conversion) * 1000, median(plain) * 1000, "ms");
        std::printf("reply of %zu bytes (the tool stops adding rows past its 256 KB budget)\n", replyBytes);

        // A runaway statement.
        assistant::Arguments runaway{{{"sql", assistant::JSON("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                                               "FROM c) SELECT count(*) FROM c")}}};
        watch.restart();
        const auto stopped = tool.call(runaway);
        const double took = watch.seconds();
        bench::printRatio("runaway statement, time to fail (goal 1.05)", took * 1000, 5000, "ms");
        if (!*stopped.member("isError")->boolValue()) status = 1;

    }
    std::filesystem::remove_all(folder);
    return status;
}
