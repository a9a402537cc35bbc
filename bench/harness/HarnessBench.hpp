#pragma once
// What the harness benchmarks share: a child program run with a home, XDG folders, offscreen Qt and LANG=C.UTF-8
// of its own.
#include "BuildPaths.hpp"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <string>

namespace bench {

// The app the benchmarks run, and the program that writes their generated libraries.
inline QString appProgram() { return QString::fromUtf8(testsupport::builtProgram("tomery")); }
inline QString libraryGenerator() {
    return QString::fromStdString((testsupport::sourceDir() / "tests" / "harness" / "make_test_library").string());
}

// Runs `program` with `arguments` (an hour at the most); `home` holds its HOME and XDG folders. Its standard output.
inline std::string runInHome(const QString& program, const QStringList& arguments, const QString& home) {
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    for (const char* sub : {"home", "config", "data", "cache"}) QDir().mkpath(home + "/" + sub);
    environment.insert("HOME", home + "/home");
    environment.insert("XDG_CONFIG_HOME", home + "/config");
    environment.insert("XDG_DATA_HOME", home + "/data");
    environment.insert("XDG_CACHE_HOME", home + "/cache");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("LANG", "C.UTF-8");
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(3600 * 1000)) process.kill();
    process.waitForFinished(5000);
    return process.readAllStandardOutput().toStdString();
}

}  // namespace bench
