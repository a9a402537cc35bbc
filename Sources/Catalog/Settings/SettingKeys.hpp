#pragma once
// The catalogue of library settings. Each function builds its key afresh; the defaults of "libraryLocation" and
// "watchFolder" follow the current user's Documents and Downloads folders.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Catalog/Settings/AmazonStore.hpp"
#include "Catalog/Settings/AuthorOrder.hpp"
#include "Catalog/Settings/BackupRecord.hpp"
#include "Catalog/Settings/DeleteDestination.hpp"
#include "Catalog/Settings/DeviceFileName.hpp"
#include "Catalog/Settings/DuplicatePolicy.hpp"
#include "Catalog/Settings/FixMode.hpp"
#include "Catalog/Settings/MainFormatOrder.hpp"
#include "Catalog/Settings/SeriesStyle.hpp"
#include "Catalog/Settings/SettingKey.hpp"
#include "Catalog/Settings/StagedSettingKey.hpp"
#include "Catalog/Settings/WatchedFolder.hpp"

namespace tomery::catalog {

struct SettingKeys {
    static SettingKey<std::int64_t> backupKeep();
    static SettingKey<BackupRecord> latestBackup();
    static SettingKey<bool> backupDaily();
    static SettingKey<std::string> defaultLanguage();
    static SettingKey<std::string> libraryLocation();
    static SettingKey<std::string> folderStructure();
    static SettingKey<bool> asciiFileNames();
    static SettingKey<std::int64_t> fileNameLimit();
    static SettingKey<bool> keepFilesUpdated();
    static SettingKey<bool> writeCovers();
    static SettingKey<bool> hasLibrary();
    static SettingKey<DuplicatePolicy> duplicatePolicy();
    static SettingKey<bool> matchByTitle();
    static SettingKey<MainFormatOrder> mainFormatOrder();
    static SettingKey<bool> watchFolderEnabled();
    static SettingKey<WatchedFolder> watchFolder();
    static SettingKey<double> watchFolderSince();
    static SettingKey<bool> trashOriginals();
    static SettingKey<bool> fixOnImport();
    static SettingKey<bool> deviceReadProgress();
    static SettingKey<double> readThreshold();
    static SettingKey<bool> deviceAssignOwners();
    static SettingKey<bool> deviceCopyQueue();
    static SettingKey<bool> deviceEject();
    static SettingKey<bool> deviceWriteDetails();
    static SettingKey<DeviceFileName> deviceFileName();
    static SettingKey<bool> amazonSync();
    static SettingKey<AmazonStore> amazonStore();
    static SettingKey<std::string> kindleEmail();
    static SettingKey<std::string> kindleEmailFrom();
    static SettingKey<std::int64_t> newBookOwner();
    static SettingKey<DeleteDestination> deleteTo();
    static SettingKey<std::string> quickOpenApp();
    static SettingKey<std::string> openApp();
    static SettingKey<AuthorOrder> authorSort();
    static SettingKey<bool> titleArticles();
    static SettingKey<SeriesStyle> seriesStyle();
    static SettingKey<FixMode> fixChoice();
    static SettingKey<double> fixThreshold();
    static SettingKey<bool> releaseChecks();
    static SettingKey<bool> spotlight();

    // The settings whose changes wait for Move Books.
    struct Staged {
        static StagedSettingKey<std::string> libraryLocation();
        static StagedSettingKey<std::string> folderStructure();
        static StagedSettingKey<bool> asciiFileNames();
        static StagedSettingKey<std::int64_t> fileNameLimit();
    };

    // One catalogue entry seen through text alone, for code that handles every setting alike.
    struct Entry {
        std::string name;
        bool staged = false;
        std::string defaultText;
        // The text of the value a stored text (or a missing row) reads as.
        std::function<std::string(std::optional<std::string_view>)> readText;
    };
    // Every setting in declaration order.
    static std::vector<Entry> all();
    static std::optional<Entry> entry(std::string_view name);
};

}  // namespace tomery::catalog
