/*
 * Builds the number digit by digit and gives up at the first character or size that rules it out.
 */
#include "positive_value.h"

#include <climits>

int parse_positive(const char* value)
{
    long long number = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        number = number * 10 + (*p - '0');
        // Tested after each digit, so the next multiplication by 10 cannot overflow the long long.
        if (number > INT_MAX)
            return -1;
    }
    return number > 0 ? static_cast<int>(number) : -1;
}
