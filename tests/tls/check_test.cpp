// MQTTClient_checkTls: every unusable setting found without a connection,
// each with one line that names the file and the reason.
#include <gtest/gtest.h>

#include <cstring>

#include "temp_dir.h"
#include "tls_fixture.h"

namespace tls_test {
namespace {

// The defaults describe a usable record with just a CA file, so each row names only what differs
// from it. File names are relative to the certificate directory, and nullptr leaves the setting
// out. Rows must name their fields in the order declared here, as designated initializers require.
struct Case {
    const char* name;
    const char* trust_store = "ca.pem";
    const char* ca_path = nullptr;
    const char* key_store = nullptr;
    const char* private_key = nullptr;
    const char* password = nullptr;
    const char* ciphers = nullptr;
    const char* alpn = nullptr;
    int expected = MQTT_OK;
    const char* reason = "";  // "%s" stands for the test's directory
};

// GoogleTest finds this by the argument's type and would otherwise print the raw bytes of the
// record.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Several rows use a real file of the wrong kind, such as client.key as the CA file, to tell
// "cannot be read" from "read, but holds nothing usable". The usable rows keep the empty reason.
// Names become test names, so they must be unique and made of letters, digits and underscores.
const Case kCases[] = {
    {.name = "usable", .key_store = "client.pem", .private_key = "client.key", .alpn = "x-amzn-mqtt-ca"},
    {.name = "ca_directory", .trust_store = nullptr, .ca_path = "cadir"},
    {.name = "encrypted_key_opened", .key_store = "client.pem", .private_key = "client-encrypted.key",
     .password = "secret"},
    {.name = "missing_ca_file", .trust_store = "missing.pem", .expected = MQTT_ERR_TLS_CONFIG,
     .reason = "cannot read CA file %s/missing.pem: No such file or directory"},
    {.name = "ca_file_is_a_directory", .trust_store = "cadir", .expected = MQTT_ERR_TLS_CONFIG,
     .reason = "cannot read CA file %s/cadir: Is a directory"},
    {.name = "ca_file_without_certificate", .trust_store = "client.key", .expected = MQTT_ERR_TLS_CONFIG,
     .reason = "CA file %s/client.key holds no certificate in PEM form"},
    {.name = "missing_ca_directory", .trust_store = nullptr, .ca_path = "nodir", .expected = MQTT_ERR_TLS_CONFIG,
     .reason = "cannot read CA directory %s/nodir: No such file or directory"},
    {.name = "missing_certificate", .key_store = "none.pem", .private_key = "client.key",
     .expected = MQTT_ERR_TLS_CONFIG, .reason = "cannot read certificate file %s/none.pem: No such file or directory"},
    {.name = "certificate_file_without_certificate", .key_store = "client.key", .private_key = "client.key",
     .expected = MQTT_ERR_TLS_CONFIG, .reason = "certificate file %s/client.key holds no certificate in PEM form"},
    {.name = "missing_key", .key_store = "client.pem", .private_key = "none.key", .expected = MQTT_ERR_TLS_CONFIG,
     .reason = "cannot read key file %s/none.key: No such file or directory"},
    {.name = "key_file_without_key", .key_store = "client.pem", .private_key = "ca.pem",
     .expected = MQTT_ERR_TLS_CONFIG, .reason = "key file %s/ca.pem holds no private key in PEM form"},
    {.name = "key_of_another_certificate", .key_store = "client.pem", .private_key = "server.key",
     .expected = MQTT_ERR_TLS_CONFIG, .reason = "the key %s/server.key does not match the certificate %s/client.pem"},
    {.name = "encrypted_key_without_passphrase", .key_store = "client.pem", .private_key = "client-encrypted.key",
     .expected = MQTT_ERR_TLS_CONFIG,
     .reason = "key %s/client-encrypted.key is encrypted, and no passphrase was given"},
    {.name = "wrong_passphrase", .key_store = "client.pem", .private_key = "client-encrypted.key",
     .password = "guess", .expected = MQTT_ERR_TLS_CONFIG,
     .reason = "the passphrase does not open the key %s/client-encrypted.key"},
    {.name = "key_without_certificate", .private_key = "client.key", .expected = MQTT_ERR_TLS_CONFIG,
     .reason = "a key (%s/client.key) without a certificate"},
    {.name = "unknown_cipher", .ciphers = "NO-SUCH-CIPHER", .expected = MQTT_ERR_TLS_CONFIG,
     .reason = "no cipher of the list NO-SUCH-CIPHER is known"},
    {.name = "empty_alpn", .alpn = "", .expected = MQTT_ERR_TLS_CONFIG,
     .reason = "an ALPN protocol name has 1 to 255 bytes"},
};

// The reason with every %s replaced by the directory.
std::string expand(std::string text, const std::string& dir) {
    // Each search starts again at the front, so dir itself must not contain "%s" or the loop would
    // never end. The mismatched key row has two places to fill, which is why one replacement is
    // not enough.
    for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, dir);
    return text;
}

// The certificates are made once for the whole suite and shared, since the cases only pass their
// paths on.
class TlsCheck : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { certificates_ = new Certificates(); }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }
    static Certificates* certificates_;
};

Certificates* TlsCheck::certificates_ = nullptr;

TEST_P(TlsCheck, Reason) {
    const Case& c = GetParam();
    // Turns a null name into an empty string, as std::string cannot be built from null. The record
    // below still tests the row's own pointer, so that an unset field arrives as nullptr and not
    // as "".
    auto file = [](const char* name) { return name ? certificates_->file(name) : std::string(); };
    // These strings stay in scope until the end of the test because the record holds only pointers
    // into them.
    std::string trust = file(c.trust_store), ca_path = file(c.ca_path), cert = file(c.key_store),
                key = file(c.private_key);
    TlsOptions tls = TLS_OPTIONS_INIT;
    // The rows with a CA directory need version 1, as a version 0 record has none.
    tls.version = 1;
    tls.trust_store = c.trust_store ? trust.c_str() : nullptr;
    tls.ca_path = c.ca_path ? ca_path.c_str() : nullptr;
    tls.key_store = c.key_store ? cert.c_str() : nullptr;
    tls.private_key = c.private_key ? key.c_str() : nullptr;
    tls.private_key_password = c.password;
    tls.cipher_suites = c.ciphers;
    // Passed on as it stands, so that the empty_alpn row delivers "" and not nullptr.
    tls.alpn = c.alpn;
    // Filled beforehand to show that the call writes in every case: a usable row expects "", so
    // leaving the buffer alone would fail.
    char reason[512] = "untouched";
    EXPECT_EQ(MQTTClient_checkTls(&tls, reason, sizeof reason), c.expected);
    std::string dir = certificates_->file("");
    // Drops the slash that file("") ends in, because the expected texts bring their own, as in
    // "%s/missing.pem".
    dir.pop_back();
    EXPECT_EQ(std::string(reason), expand(c.reason, dir));
}

INSTANTIATE_TEST_SUITE_P(Settings, TlsCheck, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TlsCheckRecord, WrongTagOrVersionAndAShortBuffer) {
    TlsOptions tls = TLS_OPTIONS_INIT;
    tls.version = 2;
    EXPECT_EQ(MQTTClient_checkTls(&tls, nullptr, 0), MQTT_ERR_BAD_STRUCT);
    // Back to an accepted version, so that the changed tag is the only reason left for the
    // refusal.
    tls.version = 1;
    tls.tag[0] = 'X';
    EXPECT_EQ(MQTTClient_checkTls(&tls, nullptr, 0), MQTT_ERR_BAD_STRUCT);
    // No record: the system store, which is there.
    EXPECT_EQ(MQTTClient_checkTls(nullptr, nullptr, 0), MQTT_OK);
    TlsOptions missing = TLS_OPTIONS_INIT;
    missing.trust_store = "/nonexistent/ca.pem";
    char reason[8];
    // No zero byte is left in the buffer, so the terminator checked below has to come from the
    // call. Of "cannot read CA file ..." 7 characters fit in 8 bytes, which gives "cannot " with
    // its space.
    std::memset(reason, 'x', sizeof reason);
    EXPECT_EQ(MQTTClient_checkTls(&missing, reason, sizeof reason), MQTT_ERR_TLS_CONFIG);
    EXPECT_STREQ(reason, "cannot ");
}

}  // namespace
}  // namespace tls_test
