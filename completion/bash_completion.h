// The bash completion of a program, for bash-completion to load.
#pragma once

#include "option_table.h"

#include <string>

std::string bash_completion(const ProgramHelp& help);
