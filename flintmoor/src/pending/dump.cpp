// Placeholder until the real entry lands; delete this file in the commit that defines it.
#include "commands.hpp"

int flintmoor::commands::run_dump_command(const cli::Dump&) { return not_built_yet("dump"); }
