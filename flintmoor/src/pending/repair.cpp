// Placeholder until the real entry lands; delete this file in the commit that defines it.
#include "commands.hpp"

int flintmoor::commands::run_repair_command(const cli::Repair&) { return not_built_yet("repair"); }
