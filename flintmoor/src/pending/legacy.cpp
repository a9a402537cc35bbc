// Placeholder until the real entry lands; delete this file in the commit that defines it.
#include "commands.hpp"

int flintmoor::commands::run_legacy_command(const cli::Legacy&) { return not_built_yet("legacy build"); }
