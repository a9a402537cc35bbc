// Placeholder until the real entry lands; delete this file in the commit that defines it.
#include "commands.hpp"

int flintmoor::commands::run_validate_command(const cli::Validate&) { return not_built_yet("validate"); }
