#pragma once
// The one way the settings views read and write the library settings of the catalog. It follows every row of the
// "settings" table through an observed query; gets read only the rows last delivered (every setting its default
// before the first delivery, and always without an engine). Sets hand the write to the context's settings queue,
// which stores them off the GUI thread in call order; without an engine they do nothing. A value the key refuses
// is stored as the key's default; a write that fails is logged (category "org.quennet.tomery.settings"), and the
// next delivery shows the stored value again. GUI thread only.
#include "Tomery/Common/SettingsContext.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Settings/LibrarySettings.hpp"
#include "Catalog/Settings/Setting.hpp"
#include "Catalog/Settings/SettingKeys.hpp"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace tomery::app {

// A two-way binding of one value: what a control shows and where it writes.
template <class T>
struct Binding {
    std::function<T()> get;
    std::function<void(const T&)> set;
};

class LibrarySettingsModel : public QObject {
    Q_OBJECT
public:
    explicit LibrarySettingsModel(SettingsContext context, QObject* parent = nullptr);

    // A snapshot of the rows last delivered.
    catalog::LibrarySettings snapshot() const { return catalog::LibrarySettings(rows_); }
    const std::vector<catalog::Setting>& rows() const { return rows_; }
    bool hasEngine() const { return context_.engine != nullptr; }

    // Reads the key from the rows current at the call; writes the value (the default when refused).
    template <catalog::SettingValue T>
    Binding<T> binding(catalog::SettingKey<T> key) {
        return {[this, key] { return snapshot().value(key); },
                [this, key](const T& value) { write(key, value); }};
    }
    // Reads the waiting value, else the applied one; writes by staging (the value in effect withdraws the change).
    template <catalog::SettingValue T>
    Binding<T> stagedBinding(catalog::SettingKey<T> key) {
        const catalog::StagedSettingKey<T> staged{std::move(key)};
        return {[this, staged] { return snapshot().pendingValue(staged); },
                [this, staged](const T& value) { stage(staged, value); }};
    }

    Binding<bool> boolBinding(const catalog::SettingKey<bool>& key) { return binding(key); }
    Binding<std::int64_t> intBinding(const catalog::SettingKey<std::int64_t>& key) { return binding(key); }
    Binding<double> doubleBinding(const catalog::SettingKey<double>& key) { return binding(key); }
    Binding<std::string> stringBinding(const catalog::SettingKey<std::string>& key) { return binding(key); }
    Binding<std::string> stagedStringBinding(const catalog::SettingKey<std::string>& key) { return stagedBinding(key); }
    Binding<bool> stagedBoolBinding(const catalog::SettingKey<bool>& key) { return stagedBinding(key); }
    Binding<std::int64_t> stagedIntBinding(const catalog::SettingKey<std::int64_t>& key) { return stagedBinding(key); }

    template <catalog::SettingValue T>
    void write(const catalog::SettingKey<T>& key, const T& value) {
        if (!context_.engine) return;
        const T accepted = key.isAccepted(value) ? value : key.defaultValue;
        post(key.name, [key, accepted](const catalog::SettingsStore& store) { return store.set(key, accepted); });
    }
    template <catalog::SettingValue T>
    void stage(const catalog::StagedSettingKey<T>& key, const T& value) {
        if (!context_.engine) return;
        const T accepted = key.applied.isAccepted(value) ? value : key.applied.defaultValue;
        post(key.pendingName(),
             [key, accepted](const catalog::SettingsStore& store) { return store.stage(key, accepted); });
    }

    // Applies every staged change and, when one was applied, moves the library ("Moving your library"), off the GUI
    // thread; returns at once. A move that couldn't place every book is finished first. Nothing without an engine.
    // `changed` follows the move's end (on the context's GUI executor).
    void moveBooks();
    // Whether a move that couldn't place every book waits for Move Books.
    bool moveWaiting() const;

    // Takes delivered rows as the observation does (tests of the model alone use it).
    void deliver(std::vector<catalog::Setting> rows);

signals:
    // The rows changed: views read their settings again.
    void changed();

private:
    void post(std::string name, std::function<catalog::SettingWrite(const catalog::SettingsStore&)> write);

    SettingsContext context_;
    std::vector<catalog::Setting> rows_;
    catalog::ObservationHandle observation_;
};

}  // namespace tomery::app
