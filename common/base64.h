// Base64 (RFC 4648, standard alphabet, padded), for payloads that JSON
// cannot carry as text.
//
// Written here rather than taken from libcrypto: loading libcrypto costs a
// program about 1.5 MB of resident memory, which alone would take either
// program past its 4 MB; the JSON library has none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string base64_encode(const void* data, size_t size);

// The bytes that text encodes; false unless text is whole padded base64
// (a length divisible by 4, the alphabet only, "=" only at the end).
bool base64_decode(std::string_view text, std::string& bytes);
