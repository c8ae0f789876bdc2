/*
 * Formats printf-style lines to standard output until the stream's error flag is set.
 */
#include "progress.h"

#include <cstdarg>
#include <cstdio>

void progress(const char* format, ...)
{
    if (std::ferror(stdout))
        return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stdout, format, arguments);
    va_end(arguments);
}
