// The QoS of a command line: exactly "0", "1" or "2".
#pragma once

// 0, 1 or 2; -1 for any other text.
int parse_qos(const char* value);
