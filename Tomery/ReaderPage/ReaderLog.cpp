/*
 * Defines the log category under the name that Qt's logging filter rules match.
 */
#include "ReaderLog.hpp"

Q_LOGGING_CATEGORY(readerLog, "org.quennet.tomery.reader")
