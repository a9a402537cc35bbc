#pragma once
// The outside actor of the harness runs: one library setting changed through the settings tool of the running app,
// over the real `tomery-mcp` bridge, as an assistant would.
#include "AppTestSupport.hpp"
#include "TestSupport.hpp"

#include <QProcess>

#include <filesystem>
#include <string>

namespace harnesstest {

// The bridge's reply line to the change, empty when none came.
inline std::string changeSetting(const std::filesystem::path& data, const std::string& name, bool on) {
    QProcess process;
    process.setProgram(testsupport::builtProgram("tomery-mcp"));
    process.setArguments({"--data-dir", QString::fromStdString(data.string())});
    process.setProcessEnvironment(apptest::programEnvironment());
    process.start();
    if (!process.waitForStarted(5000)) return {};
    const std::string request = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "settings", )"
                                R"("arguments": {"changes": {")" + name + R"(": )" + (on ? "true" : "false") + "}}}}\n";
    process.write(QByteArray::fromStdString(request));
    process.closeWriteChannel();
    process.waitForFinished(30'000);
    return process.readAllStandardOutput().toStdString();
}

}  // namespace harnesstest
