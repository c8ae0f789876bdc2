/*
 * Compares the text whole with each level, so "01" and "+1" give -1.
 */
#include "qos_value.h"

#include <cstring>

int parse_qos(const char* value)
{
    static const char* const levels[] = {"0", "1", "2"};
    for (int qos = 0; qos < 3; ++qos)
        if (std::strcmp(value, levels[qos]) == 0)
            return qos;
    return -1;
}
