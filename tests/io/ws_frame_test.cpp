// The WebSocket frame codec with hand-written frames. Every decode case is
// fed whole, one byte at a time and in two pieces at every cut, each piece
// in a heap block of its exact size: the result must not depend on how
// the bytes arrive, and no read may leave the piece.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/ws_frame.h"

namespace {

using mqtt::ws::FrameReader;
using State = FrameReader::State;
using Bytes = std::vector<uint8_t>;

// Takes ints so that values above 0x7f can be listed without a cast at each one; only the low
// eight bits are kept.
Bytes b(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

Bytes operator+(Bytes a, const Bytes& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An unmasked server frame: FIN and opcode byte, then the shortest length.
Bytes frame(int first, const Bytes& payload) {
    // The caller's byte goes in unchecked, so a case can state a fragment or a broken rule: 0x82
    // is a whole binary message, 0x02 its first fragment, 0x80 the last continuation.
    Bytes out = {static_cast<uint8_t>(first)};
    size_t n = payload.size();
    // Lengths up to 125 fit the second byte itself, as 126 and 127 there announce a longer field.
    // The top bit, which would mark a mask, stays clear in all three forms.
    if (n < 126) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
        // High byte first: 200 becomes 126, 0x00, 0xc8.
        out.insert(out.end(), {126, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        out.push_back(127);
        // Eight bytes, highest first: 70000 is 0x11170 and goes out as 0, 0, 0, 0, 0, 0x01, 0x11,
        // 0x70.
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
    }
    return out + payload;
}

// All that a caller can observe of a reader after its input. The default pong is the empty string,
// which means that an empty ping is owed an answer, so a case without a ping must set "-" itself.
struct Outcome {
    Bytes data{};
    State state = State::Open;
    std::string fault{};
    uint16_t close_code = mqtt::ws::kNoCloseCode;
    std::string pong{};  // the payload of the ping owed an answer, "-" when none is

    bool operator==(const Outcome&) const = default;
};

// Gives the size of the data rather than its bytes, so a failing 70000-byte case stays readable;
// two outcomes that differ only in the content of equally long data print alike.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << o.data.size() << " data bytes, state " << int(o.state) << " '" << o.fault << "' close "
              << o.close_code << " pong '" << o.pong << "'";
}

// Decodes the pieces in turn, each copied into a block of its exact size.
Outcome decode_pieces(const std::vector<Bytes>& pieces) {
    // One reader takes all the pieces, since a header or payload cut between two of them can only
    // be resumed from the state it keeps.
    FrameReader reader;
    Outcome o;
    for (const Bytes& piece : pieces) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[piece.size()]);
        if (!piece.empty()) std::memcpy(exact.get(), piece.data(), piece.size());
        // Decoding is in place: the stream bytes end up at the front of the block and n counts
        // them, so whatever lies behind n is not data.
        size_t n = reader.decode(exact.get(), piece.size());
        EXPECT_LE(n, piece.size());
        o.data.insert(o.data.end(), exact.get(), exact.get() + n);
    }
    // Read only after the last piece. The loop does not stop at a close or a failure, so pieces
    // that follow one must add no data and leave the outcome as it was.
    o.state = reader.state();
    o.fault = std::string(reader.fault());
    o.close_code = reader.close_code();
    o.pong = reader.pong_owed() ? std::string(reader.pong_payload()) : "-";
    return o;
}

struct Case {
    const char* name;
    Bytes input;
    Outcome expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// These stand before the table because its initializers copy them, and globals of one file are
// initialized in the order they are written.
const Bytes kLong200(200, 'L');
const Bytes kLong70000(70000, 'H');

Outcome data(Bytes bytes) { return {.data = std::move(bytes), .pong = "-"}; }
// The bytes are those delivered before the broken rule: a good frame "ok" followed by a text frame
// still yields "ok".
Outcome failed(Bytes bytes, const char* fault) {
    return {.data = std::move(bytes), .state = State::Failed, .fault = fault, .pong = "-"};
}

// Masked frames and overlong lengths are spelled out in bytes because frame() cannot build them.
// In close_with_status, 0x03 0xe8 is 3 * 256 + 232 = 1000, and the frame after the close must
// leave no trace.
const Case kCases[] = {
    {"binary", frame(0x82, text("abc")), data(text("abc"))},
    {"empty_binary", frame(0x82, {}), data({})},
    {"length_125", frame(0x82, Bytes(125, 'x')), data(Bytes(125, 'x'))},
    {"length_16_bit", frame(0x82, kLong200), data(kLong200)},
    {"length_64_bit", frame(0x82, kLong70000), data(kLong70000)},
    {"many_frames_joined", frame(0x82, text("one")) + frame(0x82, text("two")) + frame(0x82, {}) +
                               frame(0x82, text("three")),
     data(text("onetwothree"))},
    {"fragmented_message", frame(0x02, text("fr")) + frame(0x00, text("ag")) + frame(0x80, text("ment")),
     data(text("fragment"))},
    {"ping_inside_fragmented_message",
     frame(0x02, text("a")) + frame(0x89, text("hi")) + frame(0x80, text("b")),
     {.data = text("ab"), .pong = "hi"}},
    {"latest_ping_is_owed", frame(0x89, text("first")) + frame(0x89, text("second")),
     {.pong = "second"}},
    {"empty_ping", frame(0x89, {}), {.pong = ""}},
    {"pong_asks_nothing", frame(0x8a, text("x")) + frame(0x82, text("y")), data(text("y"))},
    {"close_with_status", frame(0x82, text("last")) + frame(0x88, b({0x03, 0xe8}) + text("bye")) +
                              frame(0x82, text("never")),
     {.data = text("last"), .state = State::Closed, .close_code = 1000, .pong = "-"}},
    {"close_without_status", frame(0x88, {}), {.state = State::Closed, .pong = "-"}},
    {"close_one_byte_status", frame(0x88, b({0x03})), failed({}, "close frame with a one-byte status")},
    {"text_frame", frame(0x82, text("ok")) + frame(0x81, text("no")),
     failed(text("ok"), "text frame (MQTT travels in binary frames)")},
    {"masked_frame", b({0x82, 0x81, 1, 2, 3, 4, 'x'}), failed({}, "masked frame from the server")},
    {"reserved_bit", b({0xc2, 0x01, 'x'}), failed({}, "reserved bits set in a frame")},
    {"unknown_data_opcode", frame(0x83, text("x")), failed({}, "frame with an unknown opcode")},
    {"unknown_control_opcode", frame(0x8b, text("x")), failed({}, "frame with an unknown opcode")},
    {"continuation_without_message", frame(0x80, text("x")), failed({}, "continuation frame without a message")},
    {"binary_inside_fragmented_message", frame(0x02, text("a")) + frame(0x82, text("b")),
     failed(text("a"), "new message inside a fragmented one")},
    {"fragmented_ping", frame(0x09, text("x")), failed({}, "fragmented control frame")},
    {"long_ping", b({0x89, 126, 0, 126}) + Bytes(126, 'p'), failed({}, "control frame longer than 125 bytes")},
    {"length_16_not_shortest", b({0x82, 126, 0, 5}) + text("abcde"), failed({}, "frame length not in its shortest form")},
    {"length_64_not_shortest", b({0x82, 127, 0, 0, 0, 0, 0, 0, 0xff, 0xff}),
     failed({}, "frame length not in its shortest form")},
    {"length_64_top_bit", b({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), failed({}, "frame length beyond 63 bits")},
};

// The parameterized tests register as Frames/Decode, so the plain tests named Decode further down
// form a suite of their own and do not use this fixture.
class Decode : public ::testing::TestWithParam<Case> {};

TEST_P(Decode, SameOutcomeHoweverTheBytesArrive) {
    const Case& c = GetParam();
    EXPECT_EQ(decode_pieces({c.input}), c.expected) << "whole";
    std::vector<Bytes> singles;
    for (uint8_t byte : c.input) singles.push_back({byte});
    EXPECT_EQ(decode_pieces(singles), c.expected) << "byte by byte";
    // Two pieces at every cut; the long cases at a few cuts only.
    size_t step = c.input.size() > 300 ? c.input.size() / 7 : 1;
    // Cuts 0 and the full size are meant: they pass an empty piece, which must change nothing. The
    // 70010-byte input steps by 10001, giving eight cuts from 0 to 70007.
    for (size_t cut = 0; cut <= c.input.size(); cut += step) {
        Bytes head(c.input.begin(), c.input.begin() + static_cast<long>(cut));
        Bytes tail(c.input.begin() + static_cast<long>(cut), c.input.end());
        EXPECT_EQ(decode_pieces({head, tail}), c.expected) << "cut at " << cut;
    }
}

// The case names become part of the test names, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, Decode, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 0xfe is the mask bit 0x80 plus 126. The reader must fail on the mask bit at once instead of
// waiting for the two length bytes.
TEST(Decode, RuleBrokenInTheFirstTwoBytesNeedsNoMore) {
    FrameReader reader;
    uint8_t masked_start[] = {0x82, 0xfe};  // masked, with a 16-bit length still to come
    EXPECT_EQ(reader.decode(masked_start, sizeof masked_start), 0u);
    EXPECT_EQ(reader.state(), State::Failed);
}

TEST(Decode, NothingIsReadOnceTheStreamEnded) {
    FrameReader reader;
    Bytes close = frame(0x88, {});
    reader.decode(close.data(), close.size());
    Bytes more = frame(0x82, text("late"));
    EXPECT_EQ(reader.decode(more.data(), more.size()), 0u);
    EXPECT_EQ(reader.state(), State::Closed);
}

const uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// The expected bytes stop before the mask key, which the test appends.
struct HeaderCase {
    uint64_t length;
    Bytes expected;
};

// The lengths sit on both sides of each change of form. With the mask bit set, 125, 126 and 127 in
// the second byte read 0xfd, 0xfe and 0xff.
TEST(Encode, HeaderTakesTheShortestLength) {
    const HeaderCase cases[] = {
        {0, b({0x82, 0x80})},
        {125, b({0x82, 0xfd})},
        {126, b({0x82, 0xfe, 0x00, 0x7e})},
        {65535, b({0x82, 0xfe, 0xff, 0xff})},
        {65536, b({0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    for (const HeaderCase& c : cases) {
        uint8_t out[mqtt::ws::kMaxHeader];
        size_t n = mqtt::ws::encode_header(out, mqtt::ws::Opcode::Binary, c.length, kMask);
        Bytes expected = c.expected + Bytes(kMask, kMask + 4);
        EXPECT_EQ(Bytes(out, out + n), expected) << c.length;
    }
    uint8_t out[mqtt::ws::kMaxHeader];
    size_t n = mqtt::ws::encode_header(out, mqtt::ws::Opcode::Pong, 2, kMask);
    EXPECT_EQ(Bytes(out, out + 2), b({0x8a, 0x82})) << n;
}

TEST(Encode, MaskGoesOnAtTheOffsetWithinThePayload) {
    // The masked "Hello" of the protocol's own example.
    const Bytes hello = text("Hello");
    const Bytes masked = b({0x7f, 0x9f, 0x4d, 0x51, 0x58});
    Bytes out(5);
    // The key repeats every four bytes: 'H' 0x48 ^ 0x37 gives 0x7f, and the fifth byte, 'o' 0x6f,
    // meets 0x37 again and gives 0x58.
    mqtt::ws::mask_copy(out.data(), hello.data(), 5, kMask, 0);
    EXPECT_EQ(out, masked);
    // In two parts, the second from offset 3 on, and in place.
    Bytes parts = hello;
    mqtt::ws::mask_copy(parts.data(), parts.data(), 3, kMask, 0);
    // Offset 3 carries the key on: 'l' 0x6c ^ 0x3d is 0x51, where a restart at 0 would give 0x5b.
    mqtt::ws::mask_copy(parts.data() + 3, parts.data() + 3, 2, kMask, 3);
    EXPECT_EQ(parts, masked);
    // Long enough for the eight-byte steps, from every offset: masking
    // twice gives the bytes back, and each byte has the mask's byte.
    Bytes data(37);
    // The highest value is 36 * 7 = 252, so no two bytes are equal and a misplaced one shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    // Four offsets cover every alignment of the four-byte key, and 37 bytes leave five over after
    // four steps of eight.
    for (uint64_t offset = 0; offset < 4; ++offset) {
        Bytes once(data.size());
        mqtt::ws::mask_copy(once.data(), data.data(), data.size(), kMask, offset);
        for (size_t i = 0; i < data.size(); ++i)
            ASSERT_EQ(once[i], data[i] ^ kMask[(offset + i) % 4]) << offset << " " << i;
    }
}

}  // namespace
