// What the TLS tests share: certificates made with the openssl command for
// this run, a mosquitto with one TLS listener for each kind of server, and a
// client handle that is always destroyed.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "mqtt_client.h"
#include "process.h"
#include "temp_dir.h"

namespace tls_test {

using test_support::Millis;

// A CA with server certificates for localhost and 127.0.0.1 ("server"), for
// another host name ("other") and a client certificate ("client", also with
// a key encrypted by the password "secret"); a second CA that nobody
// trusts signs "rogue", again for localhost and 127.0.0.1, and the client
// certificate "rogue-client". Each NAME has NAME.pem and NAME.key; the CAs
// are "ca" and "rogue-ca", and "cadir" holds "ca" hashed, as c_rehash does.
// "self-signed" is signed by its own key, again for localhost and 127.0.0.1;
// "expired", of "ca" for them too, was valid for one day in 2020 ("openssl
// ca" with dates in the past).
class Certificates {
public:
    Certificates();
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    void make_ca(const std::string& name);
    void make_self_signed(const std::string& name);
    void make_leaf(const std::string& name, const std::string& ca, const std::string& extensions);
    void make_expired(const std::string& name, const std::string& ca);

    test_support::TempDir dir_;
};

// The kinds of server, each on its own listener of one broker.
enum class Server { plain, good, other_name, untrusted, needs_client_cert, self_signed, expired };
constexpr size_t kTlsListeners = 6;

class TlsBroker {
public:
    TlsBroker();
    int port(Server server) const;
    // mqtts://HOST:PORT, or mqtt:// for the plain listener.
    std::string uri(Server server, const std::string& host = "localhost") const;
    const Certificates& certificates() const { return certificates_; }
    test_support::Broker& broker() { return *broker_; }

private:
    Certificates certificates_;
    std::array<int, kTlsListeners> ports_;
    std::unique_ptr<test_support::Broker> broker_;
};

// openssl s_server with the "server" certificate: TLS and nothing above it.
// What is written to its input goes to the connected client.
class BareTlsServer {
public:
    BareTlsServer(const Certificates& certificates, const std::vector<std::string>& options);
    int port() const { return port_; }
    test_support::Process& process() { return *process_; }

private:
    int port_;
    std::unique_ptr<test_support::Process> process_;
};

// A handle destroyed however the test ends; TLS options trusting the test CA.
class Client {
public:
    explicit Client(const std::string& uri, const std::string& id = "tls-client");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    ClientHandle handle() const { return handle_; }
    int connect() { return MQTTClient_connect(handle_, &options); }

    ConnectOptions options = CONNECT_OPTIONS_INIT;
    TlsOptions tls = TLS_OPTIONS_INIT;

private:
    ClientHandle handle_ = nullptr;
};

// Status of a connect and how long it took.
struct Attempt {
    int status;
    std::chrono::milliseconds took;
};
Attempt timed_connect(Client& client);

}  // namespace tls_test
