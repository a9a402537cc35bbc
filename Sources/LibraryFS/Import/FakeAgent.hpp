#pragma once
// The agent of test launches ("--agent fake" with "--data-dir"): every question gets the same answer at once, an
// identified book at confidence 95 whose one corrected detail is the publisher, at no cost. It lets the fix flows
// run without the outside program, a network or a bill.
#include "LibraryFS/Import/StructuredAgent.hpp"

#include <string_view>

namespace tomery::libraryfs {

class FakeAgent final : public StructuredAgent {
public:
    static constexpr std::string_view answer =
        R"({"identified":true,"confidence":95,"reasoning":"Walk test.","publisher":"Corrected Press"})";

    std::expected<AgentReply, AgentFailure> run(const std::string&, const std::string&, const std::string&,
                                                std::stop_token) override {
        return AgentReply{std::string(answer), 0};
    }
};

}  // namespace tomery::libraryfs
