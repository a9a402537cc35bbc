#pragma once
// The open book catalogue's search: no account. By name (until an answer taught the catalogue's series key) it
// searches for the series' name and author, learns the key most works share and answers partially (so nothing is
// announced yet), listing the works as volumes; by key it asks for every work of that series and answers with the
// numbered ones.
#include "SeriesWatch/ReleaseHTTP.hpp"
#include "SeriesWatch/ReleaseSource.hpp"

#include <memory>
#include <optional>

namespace tomery::serieswatch {

class OpenLibrarySource final : public ReleaseSource {
public:
    static constexpr const char* keyPrefix = "openlibrary:";
    static constexpr const char* liveBase = "https://openlibrary.org";
    static constexpr const char* fields =
        "key,title,author_name,first_publish_year,publish_date,series_key,series_position,language";

    // `base` has no trailing slash; requests go to base + "/search.json".
    OpenLibrarySource(std::shared_ptr<const ReleaseHTTP> http, std::string base);

    std::string name() const override { return "Open Library"; }
    LookupResult lookUp(const catalog::SeriesLookup& series, std::stop_token stop) const override;

    std::string searchURL(const catalog::SeriesLookup& series) const;
    std::expected<catalog::SourceAnswer, LookupError> answer(const std::string& body,
                                                             const catalog::SeriesLookup& series) const;
    // A position text read whole as a finite number ("2.5"); none for "2-3", "nan", "inf" or an overflow.
    static std::optional<double> position(std::string_view text);

private:
    std::shared_ptr<const ReleaseHTTP> http_;
    std::string base_;
};

}  // namespace tomery::serieswatch
