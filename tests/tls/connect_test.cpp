// Which servers a TLS connect accepts, and how each refusal is reported:
// every failure comes back with its own status, within the connect time-out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "net.h"
#include "tls_fixture.h"

namespace tls_test {
namespace {

// Gives the null trust store a name, so that a row shows the choice is meant.
constexpr const char* kSystemStore = nullptr;

// The defaults are a verified connect to localhost with the right CA and no client certificate. A
// row states only what it changes, which ties its expected status to that change.
struct Case {
    const char* name;
    Server server;
    const char* host = "localhost";
    const char* trust_store = "ca.pem";  // kSystemStore: SSL_CERT_FILE below
    const char* cert_file_env = nullptr;
    int verify = 1;
    const char* ciphers = nullptr;
    const char* key_store = nullptr;
    const char* private_key = nullptr;
    const char* password = nullptr;
    const char* ca_path = nullptr;  // set: a version 1 record, unless version says otherwise
    // -1 lets the test choose: 1 with a CA directory, otherwise 0.
    int version = -1;
    int expected = MQTT_OK;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Most refusals have a close relative that succeeds. The untrusted server fails with verification
// on and passes with verify = 0, and the encrypted client key works with "secret" but not with
// "guess". Sending no client certificate and sending one from another CA are separate rows because
// they have separate statuses.
const Case kCases[] = {
    {.name = "trusted_name", .server = Server::good},
    {.name = "trusted_address", .server = Server::good, .host = "127.0.0.1"},
    {.name = "other_name", .server = Server::other_name, .expected = MQTT_ERR_TLS_HOSTNAME},
    {.name = "other_address", .server = Server::other_name, .host = "127.0.0.1", .expected = MQTT_ERR_TLS_HOSTNAME},
    {.name = "untrusted_ca", .server = Server::untrusted, .expected = MQTT_ERR_TLS_UNTRUSTED},
    {.name = "untrusted_unverified", .server = Server::untrusted, .verify = 0},
    {.name = "other_name_unverified", .server = Server::other_name, .verify = 0},
    {.name = "system_store_from_env", .server = Server::good, .trust_store = kSystemStore, .cert_file_env = "ca.pem"},
    {.name = "system_store_without_ca", .server = Server::good, .trust_store = kSystemStore,
     .cert_file_env = "rogue-ca.pem", .expected = MQTT_ERR_TLS_UNTRUSTED},
    {.name = "plain_server", .server = Server::plain, .expected = MQTT_ERR_TLS_HANDSHAKE},
    {.name = "cipher_list", .server = Server::good, .ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {.name = "missing_trust_store", .server = Server::good, .trust_store = "missing.pem",
     .expected = MQTT_ERR_TLS_CONFIG},
    {.name = "unknown_cipher", .server = Server::good, .ciphers = "NO-SUCH-CIPHER", .expected = MQTT_ERR_TLS_CONFIG},
    {.name = "client_certificate", .server = Server::needs_client_cert, .key_store = "client.pem",
     .private_key = "client.key"},
    {.name = "encrypted_client_key", .server = Server::needs_client_cert, .key_store = "client.pem",
     .private_key = "client-encrypted.key", .password = "secret"},
    {.name = "wrong_key_password", .server = Server::needs_client_cert, .key_store = "client.pem",
     .private_key = "client-encrypted.key", .password = "guess", .expected = MQTT_ERR_TLS_CONFIG},
    // Never a prompt on the terminal: standard input carries the data.
    {.name = "encrypted_key_no_password", .server = Server::needs_client_cert, .key_store = "client.pem",
     .private_key = "client-encrypted.key", .expected = MQTT_ERR_TLS_CONFIG},
    {.name = "key_not_matching_certificate", .server = Server::needs_client_cert, .key_store = "client.pem",
     .private_key = "server.key", .expected = MQTT_ERR_TLS_CONFIG},
    {.name = "key_without_certificate", .server = Server::needs_client_cert, .private_key = "client.key",
     .expected = MQTT_ERR_TLS_CONFIG},
    {.name = "no_client_certificate", .server = Server::needs_client_cert, .expected = MQTT_ERR_TLS_CERT_REQUIRED},
    {.name = "client_certificate_of_another_ca", .server = Server::needs_client_cert, .key_store = "rogue-client.pem",
     .private_key = "rogue-client.key", .expected = MQTT_ERR_TLS_CERT_REFUSED},
    {.name = "hashed_ca_directory", .server = Server::good, .trust_store = kSystemStore, .ca_path = "cadir"},
    {.name = "hashed_ca_directory_and_client_certificate", .server = Server::needs_client_cert,
     .trust_store = kSystemStore, .key_store = "client.pem", .private_key = "client.key", .ca_path = "cadir"},
    // A version 0 record has no directory: the system store decides.
    {.name = "ca_directory_in_version_0", .server = Server::good, .trust_store = kSystemStore,
     .cert_file_env = "rogue-ca.pem", .ca_path = "cadir", .version = 0, .expected = MQTT_ERR_TLS_UNTRUSTED},
    {.name = "version_2", .server = Server::good, .version = 2, .expected = MQTT_ERR_BAD_STRUCT},
};

// One broker serves all cases, with a port looked up for each kind of server. The suite creates
// and deletes it, so a case must not change it for the next one.
class TlsConnect : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { broker_ = new TlsBroker(); }
    static void TearDownTestSuite() {
        delete broker_;
        broker_ = nullptr;
    }
    // The environment belongs to the whole process, so a value left here would decide the system
    // store of later cases. TearDown also runs after a failed assertion.
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    std::string file(const char* name) { return name ? broker_->certificates().file(name) : std::string(); }

    static TlsBroker* broker_;
};

TlsBroker* TlsConnect::broker_ = nullptr;

TEST_P(TlsConnect, Outcome) {
    const Case& c = GetParam();
    std::string uri = "mqtts://" + std::string(c.host) + ":" + std::to_string(broker_->port(c.server));
    std::string trust = file(c.trust_store), key_store = file(c.key_store), key = file(c.private_key),
                ca_path = file(c.ca_path);
    // Has to be set before the connect that loads the store. setenv copies the value, so the
    // temporary string may go.
    if (c.cert_file_env) setenv("SSL_CERT_FILE", file(c.cert_file_env).c_str(), 1);
    Client client(uri);
    // The record keeps bare pointers. The strings are declared before the client and so are
    // destroyed after it.
    client.tls.trust_store = c.trust_store ? trust.c_str() : nullptr;
    client.tls.key_store = c.key_store ? key_store.c_str() : nullptr;
    client.tls.private_key = c.private_key ? key.c_str() : nullptr;
    client.tls.private_key_password = c.password;
    client.tls.cipher_suites = c.ciphers;
    client.tls.verify_server = c.verify;
    client.tls.ca_path = c.ca_path ? ca_path.c_str() : nullptr;
    // Reads as: an explicit version wins, else 1 with a CA directory, else 0. So
    // hashed_ca_directory gets 1, trusted_name gets 0, and ca_directory_in_version_0 keeps its 0
    // although a directory is set.
    client.tls.version = c.version >= 0 ? c.version : c.ca_path ? 1 : 0;

    Attempt a = timed_connect(client);
    EXPECT_EQ(a.status, c.expected) << MQTTClient_strerror(a.status);
    // The time-out is in seconds and the measured time in milliseconds. A refusal that arrives
    // only by waiting out the time-out fails here.
    EXPECT_LT(a.took.count(), client.options.connect_timeout * 1000);
    if (a.status == MQTT_OK) {
        // A good status alone does not show that data passes, so an accepted connection must also
        // carry a message.
        EXPECT_EQ(MQTTClient_publish(client.handle(), "tls/connect", 2, "ok", 1, 0, nullptr), MQTT_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsConnect, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without options the system store is used and verification is on.
TEST(TlsDefaults, NoOptionsVerifiesAgainstSystemStore) {
    TlsBroker broker;
    // Server and client settings are the same in both rounds and only the store differs. The first
    // result shows that the store is used, the second that verification is on.
    for (auto [store, expected] : {std::pair{"ca.pem", MQTT_OK}, std::pair{"rogue-ca.pem", MQTT_ERR_TLS_UNTRUSTED}}) {
        setenv("SSL_CERT_FILE", broker.certificates().file(store).c_str(), 1);
        Client client(broker.uri(Server::good));
        // Takes the whole record away, so the library's defaults apply.
        client.options.tls = nullptr;
        EXPECT_EQ(client.connect(), expected) << store;
    }
    // Reached even when a round fails, because EXPECT_EQ does not leave the function as ASSERT_EQ
    // would.
    unsetenv("SSL_CERT_FILE");
}

TEST(TlsDefaults, PlainClientOnTlsPortFailsInTime) {
    TlsBroker broker;
    Client client("mqtt://localhost:" + std::to_string(broker.port(Server::good)));
    Attempt a = timed_connect(client);
    // The exact status is left open; what counts is a failure within the time-out and a handle
    // that does not claim to be connected.
    EXPECT_NE(a.status, MQTT_OK);
    EXPECT_LT(a.took.count(), client.options.connect_timeout * 1000);
    EXPECT_FALSE(MQTTClient_isConnected(client.handle()));
}

// A server that takes the connection but never answers the hello.
TEST(TlsDefaults, SilentServerTimesOut) {
    // Nothing ever calls accept on this socket, yet the kernel completes the TCP connection from
    // the listen queue. The connect therefore gets as far as the TLS hello and waits there.
    int silent = test_support::listen_loopback(0);
    ASSERT_GE(silent, 0);
    Client client("mqtts://127.0.0.1:" + std::to_string(test_support::local_port(silent)));
    client.options.connect_timeout = 1;
    Attempt a = timed_connect(client);
    // Closed only after the attempt, since closing earlier would reset the waiting connection and
    // end it with an error instead of the time-out.
    close(silent);
    EXPECT_EQ(a.status, MQTT_ERR_TIMEOUT);
    // With a time-out of 1 second, the lower bound shows that the client really waited, and the
    // upper one leaves room for a slow machine.
    EXPECT_GE(a.took.count(), 900);
    EXPECT_LT(a.took.count(), 2500);
}

}  // namespace
}  // namespace tls_test
