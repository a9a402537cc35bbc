#pragma once
// The reader's log category: the page, its session and the reader window write to it.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(readerLog)
