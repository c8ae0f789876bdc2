// Whether bytes can travel as JSON text.
#pragma once

#include <cstddef>

// True when the bytes are well-formed UTF-8 (RFC 3629): no overlong form,
// no surrogate, nothing above U+10FFFF. U+0000 is allowed: JSON escapes it.
bool is_utf8(const void* data, size_t size);
