// Both programs with the TLS options of the command line against a
// mosquitto whose listeners want a client certificate, have a self-signed
// one, or trust the test CA, and against openssl s_server for ALPN.
#include <gtest/gtest.h>

#include <csignal>

#include "fake_broker.h"
#include "peer_clients.h"
#include "tls_fixture.h"

namespace tls_test {
namespace {

using test_support::Input;
using test_support::Process;

// The limit handed to the waits for a program, the peer or a log line below; the one wait that
// expects nothing, the accept on the fake broker, uses 100 ms instead.
const Millis kWait(10000);

// One of the two programs under test, so that a case can run against both and still expect each
// one's own wording.
struct Program {
    const char* name;
    const char* path;
    // How a refused connect shows, the return code where the program prints one.
    std::string refused(const std::string& code) const {
        // The name is compared through std::string, since == on two char pointers would compare
        // addresses. Code "-22" gives "Failed to connect, return code -22" for mqtap, while for
        // mqfeed the code is dropped.
        return name == std::string("mqtap") ? "Failed to connect, return code " + code + "\n" : "Failed to connect\n";
    }
};

const Program kFeed{"mqfeed", MQFEED_PATH};
const Program kTap{"mqtap", MQTAP_PATH};

// The program on localhost:port with the topic and further arguments.
Process run(const Program& program, int port, std::vector<std::string> args, Input input = Input::none()) {
    // The path has to come first as the command to run, then the topic; the options of the test
    // follow. The host is always localhost, a name that the "server" and "self-signed"
    // certificates carry.
    args.insert(args.begin(), {program.path, "tls/options", "--host", "localhost", "--port", std::to_string(port)});
    return Process(args, std::move(input));
}

// One broker and one set of certificates serve all the tests here, as making them takes many
// openssl runs. The broker's log is shared too, so each test that waits for a SUBACK uses a client
// id of its own; otherwise an earlier test's line could satisfy the wait.
class TlsCommandLine : public ::testing::Test {
protected:
    // The constructor throws when mosquitto does not come up, so broker_ is set only to a broker
    // that has started.
    static void SetUpTestSuite() { broker_ = new TlsBroker(); }
    static void TearDownTestSuite() {
        delete broker_;
        broker_ = nullptr;
    }
    static std::string file(const std::string& name) { return broker_->certificates().file(name); }
    static int port(Server server) { return broker_->port(server); }

    // The output once the program has ended within the wait; "" otherwise.
    static std::string ended_with(Process& program, int status) {
        // A wrong exit status is recorded as a failure but the output is still returned. After a
        // timeout the text returned matches no expected output, so the caller's own check fails as
        // well.
        auto ended = program.wait(kWait);
        if (!ended) return "(still running)";
        EXPECT_TRUE(ended->exited_with(status)) << ended->describe() << "\n" << program.output();
        return program.output();
    }

    static TlsBroker* broker_;
};

TlsBroker* TlsCommandLine::broker_ = nullptr;

// A client certificate with its key, the encrypted one opened by its
// passphrase file; the peer reads the same bytes on a listener without one.
TEST_F(TlsCommandLine, MutualTlsRoundTrip) {
    test_support::TempDir dir;
    // The key was encrypted with "secret" without a newline, so the round trip works only if the
    // line end in the file is not taken as part of the passphrase.
    test_support::write_file(dir.file("pass"), "secret\n");
    // The length is needed because of the NUL: "one\n" and "t\0o\n" are 4 bytes each, 8 together.
    // Without it the string would end after "one\nt".
    const std::string chunks = std::string("one\nt\0o\n", 8) + "three\n";
    test_support::PeerSubscriber peer(
        broker_->broker(),
        {"tls/options", 1, 3, 10, {"-h", "localhost", "-p", std::to_string(port(Server::good)), "--cafile", file("ca.pem")}});
    // The tap has a client certificate as well, so both directions pass through the listener that
    // demands one. With --delimiter last and no value, the expected output is the bare messages
    // with nothing added between them.
    Process tap = run(kTap, port(Server::needs_client_cert),
                      {"--qos", "1", "--clientid", "mtls-tap", "--cafile", file("ca.pem"), "--cert", file("client.pem"),
                       "--key", file("client-encrypted.key"), "--keypass-file", dir.file("pass"), "--delimiter"});
    // The feed may start only once the tap is subscribed: messages published earlier are not
    // retained and would never reach it.
    ASSERT_TRUE(broker_->broker().wait_for_log("Sending SUBACK to mtls-tap", kWait)) << tap.output();
    Process feed = run(kFeed, port(Server::needs_client_cert),
                       {"--qos", "1", "--cafile", file("ca.pem"), "--cert", file("client.pem"), "--key",
                        file("client.key")},
                       Input::text(chunks));
    EXPECT_EQ(ended_with(feed, 0), "Using topic tls/options\nConnecting\nConnected\nStopping\n");
    ASSERT_TRUE(peer.wait(kWait)) << peer.process().output() << "\ntap: " << tap.output();
    // Each input line travels as one message with its newline, so the three lines give three
    // messages, and the NUL does not cut the second short.
    EXPECT_EQ(peer.lines(), (std::vector<std::string>{test_support::peer_line("one\n", 1, false),
                                                      test_support::peer_line(std::string("t\0o\n", 4), 1, false),
                                                      test_support::peer_line("three\n", 1, false)}));
    // All the output has to be there before the signal, or the tap could stop with messages still
    // unread.
    EXPECT_TRUE(tap.wait_for_output(chunks, kWait)) << tap.output();
    tap.send_signal(SIGTERM);
    EXPECT_EQ(ended_with(tap, 0), chunks + "Stopping\n");
}

// The server's own verdict on the certificate: mqtap shows its code.
TEST_F(TlsCommandLine, ServerRefusesAMissingOrForeignCertificate) {
    struct Case {
        std::vector<std::string> args;
        const char* code;
    };
    // Both cases trust the right CA, so the server's certificate passes and the refusal is about
    // the client: none sent gives -34, one signed by "rogue-ca" gives -35.
    const Case cases[] = {
        {{"--cafile", file("ca.pem")}, "-34"},
        {{"--cafile", file("ca.pem"), "--cert", file("rogue-client.pem"), "--key", file("rogue-client.key")}, "-35"},
    };
    for (const Case& c : cases) {
        for (const Program* program : {&kFeed, &kTap}) {
            Process p = run(*program, port(Server::needs_client_cert), c.args);
            std::string out = ended_with(p, 1);
            // A search and not a comparison, since other lines such as "Connecting" may come
            // first. Only mqtap's line tells the two codes apart.
            EXPECT_NE(out.find(program->refused(c.code)), std::string::npos) << program->name << ": " << out;
        }
    }
}

// Files that cannot serve end the run with a line naming them, and no
// connection is made: a server listening on the port sees none.
TEST_F(TlsCommandLine, UnusableFilesAreToldBeforeAnyConnection) {
    test_support::TempDir dir;
    test_support::write_file(dir.file("wrong"), "guess\n");
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // Each case breaks one thing: a CA file that does not exist, a key made for another
    // certificate, a passphrase other than "secret", and an encrypted key with no passphrase at
    // all.
    const Case cases[] = {
        {{"--cafile", file("missing.pem")},
         "Failed to set up TLS: cannot read CA file " + file("missing.pem") + ": No such file or directory\n"},
        {{"--cafile", file("ca.pem"), "--cert", file("client.pem"), "--key", file("server.key")},
         "Failed to set up TLS: the key " + file("server.key") + " does not match the certificate " +
             file("client.pem") + "\n"},
        {{"--cafile", file("ca.pem"), "--cert", file("client.pem"), "--key", file("client-encrypted.key"),
          "--keypass-file", dir.file("wrong")},
         "Failed to set up TLS: the passphrase does not open the key " + file("client-encrypted.key") + "\n"},
        {{"--cert", file("client.pem"), "--key", file("client-encrypted.key")},
         "Failed to set up TLS: key " + file("client-encrypted.key") + " is encrypted, and no passphrase was given\n"},
    };
    test_support::FakeBroker server;
    for (const Case& c : cases) {
        for (const Program* program : {&kFeed, &kTap}) {
            Process p = run(*program, server.port(), c.args);
            // The whole output is compared, so not even mqfeed's "Using topic" line may come
            // before the error.
            EXPECT_EQ(ended_with(p, 1), c.line) << program->name;
        }
    }
    // One check covers all eight runs, four cases with two programs: a connection made by any of
    // them would still be waiting on the listening socket. The programs have ended by now, so a
    // short wait is enough.
    EXPECT_FALSE(server.accept(Millis(100))) << "a connection was made";
}

// Trust comes from --capath alone. OpenSSL looks up an issuer there by a file name made from the
// hash of its subject, so the test depends on the rehash done when the certificates were made.
TEST_F(TlsCommandLine, HashedCaDirectory) {
    Process tap = run(kTap, port(Server::good), {"--clientid", "capath-tap", "--capath", file("cadir")});
    ASSERT_TRUE(broker_->broker().wait_for_log("Sending SUBACK to capath-tap", kWait)) << tap.output();
    Process feed = run(kFeed, port(Server::good), {"--capath", file("cadir")}, Input::text("by hash\n"));
    EXPECT_EQ(ended_with(feed, 0), "Using topic tls/options\nConnecting\nConnected\nStopping\n");
    EXPECT_TRUE(tap.wait_for_output("by hash\n", kWait)) << tap.output();
}

TEST_F(TlsCommandLine, InsecureTakesASelfSignedServerAndSaysSo) {
    // The same listener is tried first with verification: the certificate is signed by its own key
    // and not by "ca", hence -22. That leaves --insecure as the reason why the next runs get
    // through.
    Process refused = run(kTap, port(Server::self_signed), {"--cafile", file("ca.pem")});
    EXPECT_EQ(ended_with(refused, 1), kTap.refused("-22"));
    const std::string warning = "Warning: the server's certificate is not verified\n";
    Process tap = run(kTap, port(Server::self_signed), {"--clientid", "insecure-tap", "--insecure"});
    ASSERT_TRUE(broker_->broker().wait_for_log("Sending SUBACK to insecure-tap", kWait)) << tap.output();
    Process feed = run(kFeed, port(Server::self_signed), {"--insecure"}, Input::text("unverified\n"));
    EXPECT_EQ(ended_with(feed, 0), warning + "Using topic tls/options\nConnecting\nConnected\nStopping\n");
    // Two newlines follow the text: the message's own, and the one the tap adds when --delimiter
    // is not given.
    EXPECT_TRUE(tap.wait_for_output(warning + "unverified\n\n", kWait)) << tap.output();
}

TEST_F(TlsCommandLine, AlpnProtocolIsOffered) {
    for (const Program* program : {&kFeed, &kTap}) {
        // A new server for each program, since the line printed for the first would also satisfy
        // the search made for the second.
        BareTlsServer server(broker_->certificates(), {"-alpn", "x-amzn-mqtt-ca"});
        Process p = run(*program, server.port(), {"--cafile", file("ca.pem"), "--alpn", "x-amzn-mqtt-ca"});
        // The proof is what the server prints about the client's offer. It never answers in MQTT,
        // so the program's own end is not awaited.
        EXPECT_TRUE(server.process().wait_for_output("ALPN protocols advertised by the client: x-amzn-mqtt-ca", kWait))
            << program->name << ": " << server.process().output();
    }
}

}  // namespace
}  // namespace tls_test
