// Placeholder until the real entry lands; delete this file in the commit that defines it.
#include "commands.hpp"

int flintmoor::commands::run_build_command(const cli::Build&) { return not_built_yet("build"); }
