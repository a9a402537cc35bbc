/*
 * Reads and writes the list of mail accounts as JSON, and derives the addresses to show from such
 * a list. Loading and saving must agree on the key names and on the two security words, since
 * loading rejects any other word. List order survives a round trip, which matters because the
 * first account is the default. Failures come back as texts, not exceptions.
 */
#include "SendToKindle/MailAccountsFile.hpp"

#include "Metadata/SafeWrite.hpp"
#include "Metadata/TextTools.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

namespace tomery::sendtokindle {

std::expected<std::vector<MailAccount>, std::string> MailAccountsFile::load() const {
    std::error_code error;
    // Only a definite "not there" counts as an empty list. If the check itself fails, the code
    // goes on to open the file, so that an unreadable file isn't taken for one without accounts.
    if (!std::filesystem::exists(path_, error) && !error) return std::vector<MailAccount>{};
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::unexpected("The mail accounts file can’t be read");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Parse errors, missing keys, wrong types and the two throws below all end in the one catch. A
    // single bad entry therefore fails the whole load, and no partial list is returned.
    try {
        const auto json = nlohmann::json::parse(bytes.str());
        std::vector<MailAccount> accounts;
        for (const auto& item : json.at("accounts")) {
            MailAccount a;
            a.address = item.at("address").get<std::string>();
            a.server = item.at("server").get<std::string>();
            a.port = item.at("port").get<int>();
            const auto security = item.at("security").get<std::string>();
            if (security == "tls") a.security = MailAccount::Security::tls;
            else if (security == "starttls") a.security = MailAccount::Security::startTLS;
            else throw std::invalid_argument("security");
            // The user name may be absent and is then the address; the other four keys are
            // required.
            a.user = item.value("user", a.address);
            if (a.port <= 0 || a.port > 65535) throw std::invalid_argument("port");
            accounts.push_back(std::move(a));
        }
        return accounts;
    } catch (const std::exception&) {
        return std::unexpected("The mail accounts file isn’t in a form Tomery understands");
    }
}

std::expected<void, std::string> MailAccountsFile::save(const std::vector<MailAccount>& accounts) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : accounts)
        list.push_back({{"address", a.address},
                        {"server", a.server},
                        {"port", a.port},
                        {"security", a.security == MailAccount::Security::tls ? "tls" : "starttls"},
                        {"user", a.user}});
    std::error_code error;
    // Makes the folder for a first save; one that already exists is no error.
    std::filesystem::create_directories(path_.parent_path(), error);
    if (error) return std::unexpected(error.message());
    if (auto failed = metadata::SafeWrite::replace(path_, nlohmann::json{{"accounts", list}}.dump(2) + "\n", 0600))
        return std::unexpected(failed.message());
    return {};
}

std::vector<std::string> MailAccountsFile::addresses(const std::vector<MailAccount>& accounts) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& a : accounts) {
        std::string_view text = a.address;
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        if (text.empty()) continue;
        if (seen.insert(metadata::text::toLower(text)).second) out.emplace_back(text);
    }
    return out;
}

}  // namespace tomery::sendtokindle
