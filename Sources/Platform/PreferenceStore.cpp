/*
 * Holds typed preferences in a map that answers the reads, with a JSON file as its lasting copy.
 * `atFile` fills the map once; after that a change goes to the map first, then to the file, and is
 * announced last. A failed write leaves the map as changed and is kept as an error text for the
 * caller to ask for.
 */
#include "Platform/PreferenceStore.hpp"

#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

namespace tomery::platform {

namespace {

// The JSON spelling picks the kind: 5 becomes a whole number, 5.0 a double. Null, arrays and
// objects have no counterpart and give none.
std::optional<PreferenceValue> fromJSON(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return value.get<double>();
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

// The held alternative sets the JSON type. A double of 2 is written as 2.0, so `fromJSON` reads it
// back as a double and not as a whole number.
nlohmann::json toJSON(const PreferenceValue& value) {
    return std::visit([](const auto& v) { return nlohmann::json(v); }, value);
}

}  // namespace

std::unique_ptr<PreferenceStore> PreferenceStore::inMemory() {
    return std::unique_ptr<PreferenceStore>(new PreferenceStore());
}

std::expected<std::unique_ptr<PreferenceStore>, std::string> PreferenceStore::atFile(
    const std::filesystem::path& file, bool wipe) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return std::unexpected("can't make " + file.parent_path().string() + ": " + error.message());
    if (wipe) {
        // Removing a file that isn't there sets no error, so wiping works on a first start too.
        std::filesystem::remove(file, error);
        if (error) return std::unexpected("can't remove " + file.string() + ": " + error.message());
    }
    // The constructor is private, which rules out make_unique here.
    auto store = std::unique_ptr<PreferenceStore>(new PreferenceStore());
    store->file_ = file;
    // A missing file is an empty store; the file appears with the first change.
    if (!std::filesystem::exists(file, error)) return store;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("can't read " + file.string());
    std::stringstream bytes;
    bytes << in.rdbuf();
    // With exceptions off, bad JSON comes back as a discarded value. Failing then, instead of
    // starting empty, keeps a later save from replacing a file that wasn't understood.
    const auto parsed = nlohmann::json::parse(bytes.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(file.string() + " is no preference file");
    // Values go straight into the map, not through `set`, so loading neither writes the file nor
    // emits `changed`. Entries of other kinds are left out.
    for (const auto& [key, value] : parsed.items())
        if (auto typed = fromJSON(value)) store->values_.emplace(key, std::move(*typed));
    return store;
}

std::optional<PreferenceValue> PreferenceStore::value(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::optional<bool> PreferenceStore::boolean(std::string_view key) const {
    const auto v = value(key);
    if (v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v);
    return std::nullopt;
}

// Strict about the kind: a stored 3.0 gives none here, though `number` would answer a stored 3 as
// 3.0.
std::optional<std::int64_t> PreferenceStore::integer(std::string_view key) const {
    const auto v = value(key);
    if (v && std::holds_alternative<std::int64_t>(*v)) return std::get<std::int64_t>(*v);
    return std::nullopt;
}

std::optional<double> PreferenceStore::number(std::string_view key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    if (std::holds_alternative<double>(*v)) return std::get<double>(*v);
    if (std::holds_alternative<std::int64_t>(*v)) return static_cast<double>(std::get<std::int64_t>(*v));
    return std::nullopt;
}

std::optional<std::string> PreferenceStore::text(std::string_view key) const {
    const auto v = value(key);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return std::nullopt;
}

bool PreferenceStore::contains(std::string_view key) const { return values_.find(key) != values_.end(); }

void PreferenceStore::set(std::string_view key, PreferenceValue value) {
    const auto found = values_.find(key);
    // Variants are equal when both kind and value match, so setting 1.0 over a whole 1 is a
    // change, while setting 1 again neither writes nor announces.
    if (found != values_.end() && found->second == value) return;
    values_.insert_or_assign(std::string(key), std::move(value));
    // Saved before the signal, so a listener that asks for `writeError` sees the outcome of this
    // change.
    save();
    emit changed(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
}

void PreferenceStore::remove(std::string_view key) {
    const auto found = values_.find(key);
    if (found == values_.end()) return;
    values_.erase(found);
    save();
    emit changed(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
}

// Rewrites the whole object each time. A store in memory has an empty path and stops at once.
void PreferenceStore::save() {
    if (file_.empty()) return;
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : values_) object[key] = toJSON(value);
    const auto bytes = object.dump(2) + "\n";
    QSaveFile out(QString::fromStdString(file_.string()));
    // The commit is reached only after a good open and write. Without it QSaveFile drops its
    // temporary file, and the previous file stays as it was.
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes.data(), static_cast<qint64>(bytes.size())) < 0 ||
        !out.commit()) {
        writeError_ = "can't write " + file_.string() + ": " + out.errorString().toStdString();
        return;
    }
    // A good write holds the whole map, including changes an earlier write failed to store, so the
    // old error no longer applies.
    writeError_.reset();
}

}  // namespace tomery::platform
