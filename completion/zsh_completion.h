// The zsh completion of a program: a function file for zsh's fpath.
#pragma once

#include "option_table.h"

#include <string>

std::string zsh_completion(const ProgramHelp& help);
