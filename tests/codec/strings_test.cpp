// Which strings, topic names and topic filters the codec accepts.
#include <gtest/gtest.h>

#include <string>

#include "codec/codec.h"
#include "exact_buffer.h"

namespace {

// Runs tables of byte strings through three validators of the codec: UTF-8 text, topic names and
// topic filters. A row pairs the bytes with the expected verdict, and its label is what a failure
// prints. The tests hand their table to check_table together with the validator as a plain
// function pointer, so a further case is a new row and not new code.
struct StringCase {
    const char* what;
    // Held as std::string because the length must travel with the bytes: some rows contain a zero
    // byte, others are 65536 characters long.
    std::string text;
    bool valid;
};

// Each text is checked from an exactly-sized copy: a sequence cut short at
// the end must be refused without a look past it.
void check_table(const std::vector<StringCase>& table, bool (*check)(std::string_view)) {
    for (const auto& c : table) {
        ExactBuffer in(c.text);
        // EXPECT and not ASSERT, so that one wrong row does not hide the rows after it.
        EXPECT_EQ(check(in.text()), c.valid) << c.what;
    }
}

// The s suffix keeps zero bytes: "\0"s has length 1, while the plain literal would become an empty
// string, which is valid. Some literals are split, as in "\xBF" "b", because a hex escape would
// otherwise take the b as a further digit.
TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
    using namespace std::string_literals;
    // The limits follow from the bits: F4 8F BF BF decodes to 0x10FFFF and F4 90 80 80 to
    // 0x110000, one too many. C1 BF would decode to 0x7F, which fits in one byte, so it is
    // overlong.
    check_table(
        {
            {"empty", "", true},
            {"ascii", "hello/world 123", true},
            {"two-byte", "\xC3\xA9", true},
            {"three-byte", "\xE2\x82\xAC", true},
            {"four-byte", "\xF0\x9F\x98\x80", true},
            {"highest code point U+10FFFF", "\xF4\x8F\xBF\xBF", true},
            {"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
            {"first after surrogates U+E000", "\xEE\x80\x80", true},
            {"U+FFFF", "\xEF\xBF\xBF", true},
            // [MQTT-1.5.3-2] no U+0000, also not inside the string
            {"nul alone", "\0"s, false},
            {"nul inside", "a\0b"s, false},
            {"lone continuation byte", "\x80", false},
            {"continuation byte as lead", "a\xBF" "b", false},
            {"overlong two-byte nul", "\xC0\x80", false},
            {"overlong two-byte", "\xC1\xBF", false},
            {"overlong three-byte", "\xE0\x80\xAF", false},
            {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
            // [MQTT-1.5.3-1] surrogate halves are not characters
            {"first surrogate U+D800", "\xED\xA0\x80", false},
            {"last surrogate U+DFFF", "\xED\xBF\xBF", false},
            {"above U+10FFFF", "\xF4\x90\x80\x80", false},
            {"lead byte F5", "\xF5\x80\x80\x80", false},
            {"lead byte F8", "\xF8\x88\x80\x80\x80", false},
            {"byte FF", "\xFF", false},
            {"two-byte cut at the end", "ab\xC3", false},
            {"three-byte cut at the end", "\xE2\x82", false},
            {"four-byte cut at the end", "\xF0\x9F\x98", false},
            {"lead followed by ascii", "\xC3" "A", false},
        },
        mqtt::valid_utf8);
}

// The limit counts bytes, not characters: 65535 is the most that a two-byte length can state.
TEST(TopicName, NeedsOneToMaxBytesOfUtf8WithoutWildcards) {
    check_table(
        {
            {"one level", "a", true},
            {"levels", "a/b/c", true},
            {"only a separator", "/", true},
            {"empty levels", "a//b/", true},
            {"space", "a b", true},
            {"dollar topic", "$SYS/broker", true},
            {"utf-8", "\xE2\x82\xAC/x", true},
            {"longest", std::string(65535, 'x'), true},
            {"empty", "", false},
            {"one byte too long", std::string(65536, 'x'), false},
            {"single-level wildcard", "a/+/b", false},
            {"multi-level wildcard", "a/#", false},
            {"wildcard inside a level", "a+b", false},
            {"bad utf-8", "a/\xFF", false},
        },
        mqtt::valid_topic_name);
}

// A wildcard must fill its level, and # must also be the last one. So "a#" fails for sharing a
// level, and "#/" because the separator opens another, empty level after it.
TEST(TopicFilter, PlacesWildcardsOnlyWhereTheyMayStand) {
    check_table(
        {
            {"plain", "a/b", true},
            {"multi-level alone", "#", true},
            {"single-level alone", "+", true},
            {"multi-level last", "a/#", true},
            {"multi-level after empty level", "/#", true},
            {"single-level in the middle", "a/+/b", true},
            {"single-level everywhere", "+/+/+", true},
            {"single-level then multi-level", "+/#", true},
            {"empty levels", "a//b", true},
            {"dollar topic", "$SYS/#", true},
            {"longest", std::string(65535, 'x'), true},
            {"empty", "", false},
            {"one byte too long", std::string(65536, 'x'), false},
            {"multi-level joined to a level", "a#", false},
            {"multi-level not last", "a/#/b", false},
            {"multi-level before a separator", "#/", false},
            {"single-level joined before", "a+", false},
            {"single-level joined after", "+a/b", false},
            {"single-level at the end of a level", "a/b+", false},
            {"both wildcards in a level", "+#", false},
            {"bad utf-8", "a/\xC0\x80", false},
        },
        mqtt::valid_topic_filter);
}

}  // namespace
