#pragma once
// The AI program (or its canned double) that the metadata fixer asks; the engine only hands it on.
namespace tomery::libraryfs {

class StructuredAgent {
public:
    virtual ~StructuredAgent() = default;
};

}  // namespace tomery::libraryfs
