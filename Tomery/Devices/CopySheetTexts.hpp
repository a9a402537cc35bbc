#pragma once
// What the Copy to Device sheet says, worked out from what it knows: the selection, its loaded rows, the remembered
// devices, which of them are plugged in, the chosen one and the chosen device's owner's books among the selection
// that belong to others. Plain values in, text out, so every sentence can be checked without a window.
#include "Catalog/Records/BookRow.hpp"
#include "Catalog/Records/DeviceSummary.hpp"

#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace tomery::app {

struct CopySheetState {
    std::vector<std::int64_t> selection;         // the ids asked for
    std::vector<catalog::BookRow> books;          // their rows once loaded, by sort title
    std::vector<catalog::DeviceSummary> devices;  // the remembered devices, most recently seen first
    std::set<std::int64_t> connected;             // remembered devices plugged in now
    std::optional<std::int64_t> picked;
    std::vector<std::int64_t> others;  // selected books that belong to people other than the chosen device's owner

    const catalog::DeviceSummary* chosen() const;
    bool isConnected(std::int64_t device) const { return connected.contains(device); }
};

// The ownership question that replaces the device list.
struct CopyConfirmation {
    QString title;
    QString text;
    std::optional<QString> share;      // the sharing toggle, for an owner other than you
    std::optional<QString> copyOnly;   // the partial copy button, when some books are not others'
    std::vector<std::int64_t> rest;    // the ids "Copy Only" copies
};

struct CopySheetTexts {
    static QString title(const CopySheetState& state, const QLocale& locale);
    static QString hint(const CopySheetState& state, const QLocale& locale, const QString& sendShortcut);
    static QString mainButton(const CopySheetState& state);
    // "Yours · Connected now", "Ann’s · Last connected <when>", "No owner · …".
    static QString rowStatus(const catalog::DeviceSummary& device, bool connected, const QString& lastSeen);
    static QString rowBooks(const catalog::DeviceSummary& device, const QLocale& locale);
    static CopyConfirmation confirmation(const CopySheetState& state, const catalog::DeviceSummary& device);
};

}  // namespace tomery::app
