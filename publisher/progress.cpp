/*
 * Formats mqfeed's lines onto standard output until that stream's error flag is set, after which
 * calls write nothing.
 */
#include "progress.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void progress(const char* format, ...)
{
    if (std::ferror(stdout))
        return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stdout, format, arguments);
    va_end(arguments);
}

void tell_read_failure(int error)
{
    progress("Failed to read standard input: %s\n", std::strerror(error));
}
