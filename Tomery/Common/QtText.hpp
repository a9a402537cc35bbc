#pragma once
// Text of the model (UTF-8 bytes) and counts as Qt text.
#include <QLocale>
#include <QString>

#include <cstdint>
#include <string_view>

namespace tomery::app {

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A count in the user's locale: its digits and grouping.
inline QString whole(std::int64_t count) { return QLocale().toString(static_cast<qlonglong>(count)); }

}  // namespace tomery::app
