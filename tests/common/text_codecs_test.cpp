// What decides how a payload travels in JSON, and base64 both ways.
#include "base64.h"
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, WellFormedAtEveryBoundaryAndNothingElse)
{
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {std::string("a\0b", 3), true},
        {"\x7f", true},
        {"\xc2\x80", true},          // U+0080, the first of two bytes
        {"\xdf\xbf", true},          // U+07FF
        {"\xe0\xa0\x80", true},      // U+0800, the first of three
        {"\xed\x9f\xbf", true},      // U+D7FF, below the surrogates
        {"\xee\x80\x80", true},      // U+E000, above them
        {"\xef\xbf\xbf", true},      // U+FFFF
        {"\xf0\x90\x80\x80", true},  // U+10000, the first of four
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last
        {"\x80", false},             // a continuation byte alone
        {"\xc0\x80", false},         // overlong U+0000
        {"\xc1\xbf", false},         // overlong U+007F
        {"\xe0\x9f\xbf", false},     // overlong U+07FF
        {"\xed\xa0\x80", false},     // U+D800
        {"\xed\xbf\xbf", false},     // U+DFFF
        {"\xf0\x8f\xbf\xbf", false}, // overlong U+FFFF
        {"\xf4\x90\x80\x80", false}, // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xe2\x82", false},         // cut short at the end
        {"\xc3" "a", false},         // a lead byte without its continuation
        {"ok\xe2\x82\xac" "ok\xe2\x82", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_utf8(c.bytes.data(), c.bytes.size()), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Base64, Rfc4648VectorsBothWays)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64_encode(bytes.data(), bytes.size()), text);
        std::string decoded;
        EXPECT_TRUE(base64_decode(text, decoded)) << text;
        EXPECT_EQ(decoded, bytes);
    }
}

TEST(Base64, EveryByteValueRoundTrips)
{
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes.push_back(static_cast<char>(b));
    for (size_t cut = 0; cut < 3; ++cut) {
        const std::string part = bytes.substr(cut);
        const std::string text = base64_encode(part.data(), part.size());
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        std::string decoded;
        ASSERT_TRUE(base64_decode(text, decoded));
        EXPECT_EQ(decoded, part);
    }
}

TEST(Base64, OnlyWholePaddedBase64IsDecoded)
{
    for (const char* text : {"Zg", "Zg=", "Zm9vY", "Z===", "====", "=Zm9", "Zm=v", "Zg==Zm9v", "Zm9v YmFy",
                             "Zm9v\n", "Zm9$", "Zm9-", "Zm9_"}) {
        std::string decoded = "left over";
        EXPECT_FALSE(base64_decode(text, decoded)) << text;
    }
}

} // namespace
