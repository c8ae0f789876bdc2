// Both programs against the scripted WebSocket server when its frames end
// the stream before the CONNACK: no crash, no hang, a failure line with the
// status, exit 1.
#include <gtest/gtest.h>

#include "client_helpers.h"
#include "fake_ws_server.h"
#include "process.h"

namespace ws_test {
namespace {

using test_support::Process;

TEST(WsPrograms, FramesThatEndTheStreamAreTold) {
    struct Case {
        std::string frames;
        const char* code;
    };
    const Case cases[] = {
        {server_frame(0x88, std::string("\x03\xe8", 2)), "-33"},
        {server_frame(0x81, client_test::connack(0)), "-32"},
        {std::string("\x82\x82\x01\x02\x03\x04\x21\x02", 8), "-32"},
    };
    for (const Case& c : cases) {
        for (const char* path : {MQFEED_PATH, MQTAP_PATH}) {
            FakeWsServer server;
            Process program({path, "ws/t", "--host", "ws://127.0.0.1/mqtt", "--port", std::to_string(server.port())});
            ASSERT_TRUE(server.open()) << path;
            ASSERT_TRUE(server.send(c.frames));
            auto ended = program.wait(Millis(10000));
            ASSERT_TRUE(ended) << path << " still runs";
            EXPECT_TRUE(ended->exited_with(1)) << ended->describe();
            const bool tap = std::string(path) == MQTAP_PATH;
            EXPECT_EQ(program.output(), tap ? std::string("Failed to connect, return code ") + c.code + "\n"
                                            : "Using topic ws/t\nConnecting\nFailed to connect\n");
        }
    }
}

}  // namespace
}  // namespace ws_test
