#pragma once
// How a book's latest Send to Kindle by e-mail went, for its inspector: "Kindle by email" over the summary of the
// newest try and, when that one didn't reach the mailer, the summary of the last one that did. Takes no room while
// the book was never sent. Follows the send log through observed queries; a failed read leaves it as it was.
// Plain text. GUI thread only.
#include "Tomery/Common/ViewQueries.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/KindleSend.hpp"

#include <QLabel>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace tomery::app {

class KindleEmailLine : public QWidget {
    Q_OBJECT
public:
    // `now`: seconds since 1970 for the dates; default the wall clock. Without queries it stays empty.
    KindleEmailLine(std::int64_t bookID, std::shared_ptr<ViewQueries> queries, std::function<double()> now = {},
                    QWidget* parent = nullptr);

    // "Sending since …", "Handed to the mail server … · EPUB, 2.4 MB · to …", "Not sent …: reason".
    static QString summary(const catalog::KindleSend& send, double now);

    const std::optional<catalog::KindleSend>& latest() const { return latest_; }
    const std::optional<catalog::KindleSend>& handed() const { return handed_; }
    bool loaded() const { return latestLoaded_ && handedLoaded_; }
    QLabel* heading() const { return heading_; }
    QLabel* latestLine() const { return latestLine_; }
    QLabel* handedLine() const { return handedLine_; }

signals:
    void changed();

private:
    void refresh();

    std::int64_t bookID_;
    std::function<double()> now_;
    std::optional<catalog::KindleSend> latest_;
    std::optional<catalog::KindleSend> handed_;
    bool latestLoaded_ = false, handedLoaded_ = false;
    catalog::ObservationHandle latestObservation_;
    catalog::ObservationHandle handedObservation_;
    QLabel* heading_;
    QLabel* latestLine_;
    QLabel* handedLine_;
};

}  // namespace tomery::app
