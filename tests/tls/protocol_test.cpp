// Protocol version, cipher list and a required client certificate against
// a bare TLS server (openssl s_server) that offers exactly one of each. It speaks no MQTT: a finished
// handshake shows as a connect that times out waiting for the CONNACK.
#include <gtest/gtest.h>

#include <vector>

#include "tls_fixture.h"

namespace tls_test {
namespace {

struct Case {
    const char* name;
    std::vector<std::string> server;  // s_server protocol and cipher options
    const char* ciphers;              // the client's list, null for the default
    int expected;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"tls11_only", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, nullptr, MQTT_ERR_TLS_HANDSHAKE},
    {"tls12_default_ciphers", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, nullptr, MQTT_ERR_TIMEOUT},
    {"tls12_no_common_cipher", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
     "ECDHE-ECDSA-CHACHA20-POLY1305", MQTT_ERR_TLS_HANDSHAKE},
    // Before TLS 1.3 a missing client certificate has no alert of its own.
    {"tls12_client_certificate_required", {"-tls1_2", "-Verify", "1"}, nullptr, MQTT_ERR_TLS_CERT_REQUIRED},
    {"tls13_client_certificate_required", {"-tls1_3", "-Verify", "1"}, nullptr, MQTT_ERR_TLS_CERT_REQUIRED},
};

class TlsOffer : public ::testing::TestWithParam<Case> {};

TEST_P(TlsOffer, Handshake) {
    const Case& c = GetParam();
    Certificates certificates;
    BareTlsServer server(certificates, c.server);

    std::string ca = certificates.file("ca.pem");
    Client client("mqtts://localhost:" + std::to_string(server.port()));
    client.tls.trust_store = ca.c_str();
    client.tls.cipher_suites = c.ciphers;
    client.options.connect_timeout = 1;
    Attempt a = timed_connect(client);
    EXPECT_EQ(a.status, c.expected) << MQTTClient_strerror(a.status) << "\n" << server.process().errors();
    EXPECT_LT(a.took.count(), 2000);
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsOffer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tls_test
