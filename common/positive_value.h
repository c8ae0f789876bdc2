// A count or a number of seconds on a command line.
#pragma once

// The number that value spells in decimal digits alone, from 1 to INT_MAX;
// -1 for anything else (empty, a sign, a blank, other text, 0, too large).
int parse_positive(const char* value);
