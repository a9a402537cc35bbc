#pragma once
#include <string>
#include <vector>

namespace tomery::catalog {

// How connections are set up. Every connection of a pool (writer and readers) gets the same settings.
struct DatabaseConfiguration {
    bool foreignKeys = true;                // PRAGMA foreign_keys = ON
    std::vector<std::string> prepareSteps;  // statements run on each connection as it opens
    int maximumReaderCount = 5;             // reader connections used at the same time
    int busyTimeoutMilliseconds = 5000;     // how long a statement waits for another process's lock
    bool readOnly = false;                  // open the file read-only (no writer)
    // A file from outside (another program's database): its schema is not trusted (no functions from views or
    // triggers), defensive mode on, no extensions and no FTS3 tokenizer functions, and a collation it names that
    // this program lacks compares as binary.
    bool untrusted = false;
};

}  // namespace tomery::catalog
