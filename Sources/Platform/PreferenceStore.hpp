#pragma once
// Typed key-value preferences kept as one JSON object in a file, or only in memory. Values keep their JSON type
// (true/false, whole number, number with a fraction, text), so a value read back is of the kind that was written.
// Every change is written at once to a temporary file beside the real one and renamed over it, so the file is
// always whole. GUI thread only.
#include <QObject>
#include <QString>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tomery::platform {

using PreferenceValue = std::variant<bool, std::int64_t, double, std::string>;

class PreferenceStore : public QObject {
    Q_OBJECT
public:
    // A store that keeps nothing after the process.
    static std::unique_ptr<PreferenceStore> inMemory();
    // The store kept in `file`. With `wipe` the file is deleted first, so the store starts empty. Fails when the
    // file's folder can't be made, the file can't be deleted or what is there can't be read as a preference file.
    static std::expected<std::unique_ptr<PreferenceStore>, std::string> atFile(const std::filesystem::path& file,
                                                                               bool wipe);

    std::optional<PreferenceValue> value(std::string_view key) const;
    // Each answers the stored value when the key holds one of its kind, else none. A whole number is also a number.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<std::string> text(std::string_view key) const;
    bool contains(std::string_view key) const;
    const std::map<std::string, PreferenceValue, std::less<>>& all() const { return values_; }

    // Stores the value (announced only when it differs from the one held) and writes the file.
    void set(std::string_view key, PreferenceValue value);
    void remove(std::string_view key);

    // The file this store writes to; empty for a store in memory.
    const std::filesystem::path& file() const { return file_; }
    // The last write's failure, if any (a store that can't write still answers from memory).
    const std::optional<std::string>& writeError() const { return writeError_; }

signals:
    void changed(const QString& key);

private:
    PreferenceStore() = default;
    void save();

    std::filesystem::path file_;
    std::map<std::string, PreferenceValue, std::less<>> values_;
    std::optional<std::string> writeError_;
};

}  // namespace tomery::platform
