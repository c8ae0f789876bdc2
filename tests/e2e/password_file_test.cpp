// --password-file against a mosquitto that checks passwords: the file's
// first line is the password the broker sees, and it shows nowhere in
// what ps prints of the running program.
#include <gtest/gtest.h>

#include <csignal>

#include "broker.h"
#include "programs.h"

namespace e2e {
namespace {

using test_support::Process;

// ps's view of the process: its command line, as every user of the
// machine can read it.
std::string ps_line(const Process& program) {
    Process ps({"ps", "-ww", "-o", "args=", "-p", std::to_string(program.pid())});
    ps.wait(kWait);
    return ps.output();
}

TEST(PasswordFile, ReachesTheBrokerAndStaysOutOfPs) {
    test_support::TempDir dir;
    const std::string password = "correct horse battery";
    Process made({"mosquitto_passwd", "-b", "-c", dir.file("passwords"), "reader", password});
    ASSERT_TRUE(exits_cleanly(made, kWait)) << made.errors();
    test_support::Broker broker({"password_file " + dir.file("passwords"), "allow_anonymous false"});
    test_support::write_file(dir.file("good"), password + "\nignored second line\n");
    test_support::write_file(dir.file("bad"), "wrong horse\n");

    Process tap = run_tap(broker.port(), "pw/t", {"--clientid", "pw-tap", "--username", "reader", "--password-file",
                                                  dir.file("good")});
    ASSERT_TRUE(broker.wait_for_log("Sending SUBACK to pw-tap", kWait)) << tap.output() << broker.log();
    const std::string seen = ps_line(tap);
    EXPECT_NE(seen.find(dir.file("good")), std::string::npos) << seen;
    EXPECT_EQ(seen.find("horse"), std::string::npos) << seen;

    Process feed = run_feed(broker.port(), "pw/t", {"--username", "reader", "--password-file", dir.file("good")},
                            test_support::Input::text("let in\n"));
    EXPECT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    EXPECT_TRUE(tap.wait_for_output("let in\n", kWait)) << tap.output();
    tap.send_signal(SIGTERM);
    EXPECT_TRUE(exits_cleanly(tap, kWait));

    // The wrong password is refused by the broker, not taken for none.
    Process refused = run_tap(broker.port(), "pw/t", {"--username", "reader", "--password-file", dir.file("bad")});
    auto status = refused.wait(kWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(1));
    EXPECT_EQ(refused.output(), "Failed to connect, return code 5\n");
}

}  // namespace
}  // namespace e2e
