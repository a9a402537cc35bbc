// Placeholder until the real entry lands; delete this file in the commit that defines it.
#include "commands.hpp"

int flintmoor::commands::run_lookup_command(const cli::Lookup&) { return not_built_yet("lookup"); }
