// A TLS client's settings, copied from a TlsOptions record, and the OpenSSL
// context made of them: trust (a CA file, a hashed directory, or the
// system's store), a client certificate with its key and passphrase,
// ciphers, ALPN. What makes a setting unusable is told in one line that
// names the file, so that a program can say it before it connects.
//
// Apart from check_tls_options, only used once openssl() has loaded the
// libraries.
#pragma once

#include "io/openssl_api.h"

#include <memory>
#include <optional>
#include <string>

struct TlsOptions;

namespace mqtt {

struct TlsSettings {
    std::optional<std::string> trust_store, ca_path, key_store, private_key, password, ciphers, alpn;
    bool verify = true;
};

// MQTT_OK, or MQTT_ERR_BAD_STRUCT for a record with a wrong tag or version.
// A null record: the system store, verification on.
int read_tls_options(const TlsOptions* options, TlsSettings& out);

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const;
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client context as settings say. MQTT_OK, or MQTT_ERR_TLS_CONFIG
// (MQTT_ERR_NO_MEMORY) with, when why is not null, the reason in it. The
// context refers to settings (the key's passphrase), which must outlive it.
int make_tls_context(const TlsSettings& settings, SslCtx& out, std::string* why);

// What MQTTClient_checkTls does: OpenSSL loaded, the record read and a
// context made of it. MQTT_OK, or a status with the reason in why.
int check_tls_options(const TlsOptions* options, std::string& why);

}  // namespace mqtt
