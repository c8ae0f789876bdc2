/*
 * Makes throwaway certificates with the openssl command, starts servers that present them, and
 * wraps the client handle that connects to those servers. Certificates are made first, because
 * both kinds of server name their files on start-up. A server is started on freshly chosen ports
 * and accepted once its own output says it is up; otherwise the start is tried again with new
 * ports. The order of the listeners is shared between the configuration built here and the port
 * lookup. Failures during set-up are thrown as std::runtime_error, while a failed connect comes
 * back as a status.
 */
#include "tls_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "eventually.h"
#include "process.h"

namespace tls_test {

namespace {

using test_support::Process;
using test_support::write_file;

// Runs one openssl command to its end, so its output files can be used by the next call. A run
// that exceeds 20 seconds or exits with anything but 0 throws, with the subcommand (args[1] once
// the program name is in front) and its standard error.
void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    Process p(args);
    auto status = p.wait(Millis(20000));
    if (!status || !status->exited_with(0))
        throw std::runtime_error("openssl " + args[1] + " failed: " + p.errors());
}

const char* const kServerNames = "subjectAltName = DNS:localhost, IP:127.0.0.1\n";

}  // namespace

// The order matters: a leaf needs its CA's .cnf, .pem and .key, the encrypted key is made from
// client.key, and cadir gets a copy of ca.pem.
Certificates::Certificates() {
    make_ca("ca");
    make_ca("rogue-ca");
    make_leaf("server", "ca", kServerNames);
    make_leaf("other", "ca", "subjectAltName = DNS:other.example\n");
    make_leaf("rogue", "rogue-ca", kServerNames);
    make_leaf("client", "ca", "extendedKeyUsage = clientAuth\n");
    make_leaf("rogue-client", "rogue-ca", "extendedKeyUsage = clientAuth\n");
    make_self_signed("self-signed");
    make_expired("expired", "ca");
    // The same private key under a password, so it still matches client.pem.
    openssl({"pkey", "-in", file("client.key"), "-out", file("client-encrypted.key"), "-aes256", "-passout",
             "pass:secret"});
    // The CA in a directory as c_rehash leaves it: found by its hash.
    ::mkdir(file("cadir").c_str(), 0700);
    write_file(file("cadir/ca.pem"), test_support::read_file(file("ca.pem")));
    openssl({"rehash", file("cadir")});
}

void Certificates::make_ca(const std::string& name) {
    // A config of our own, so that the system's openssl.cnf adds nothing.
    write_file(file(name + ".cnf"),
               "[req]\ndistinguished_name = dn\nx509_extensions = ca\n[dn]\n"
               "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign\n"
               "subjectKeyIdentifier = hash\n");
    // The .cnf stays behind for the requests of make_leaf and make_expired. -nodes leaves the key
    // without a password, so later signing does not prompt.
    openssl({"req", "-x509", "-config", file(name + ".cnf"), "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file(name + ".key"), "-out",
             file(name + ".pem"), "-days", "2", "-subj", "/CN=" + name});
}

// With -x509 and no CA given, the new key signs its own certificate. CA:FALSE makes it a plain
// server certificate, and it carries the same names as "server", so the name is not what fails.
void Certificates::make_self_signed(const std::string& name) {
    write_file(file(name + ".cnf"), std::string("[req]\ndistinguished_name = dn\nx509_extensions = leaf\n[dn]\n"
                                                "[leaf]\nbasicConstraints = CA:FALSE\n") + kServerNames);
    openssl({"req", "-x509", "-config", file(name + ".cnf"), "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file(name + ".key"), "-out",
             file(name + ".pem"), "-days", "2", "-subj", "/CN=" + name});
}

// Works in two steps: a new key with a signing request, then the CA's signature on that request.
// The extensions come from the .ext file at signing.
void Certificates::make_leaf(const std::string& name, const std::string& ca, const std::string& extensions) {
    write_file(file(name + ".ext"), "basicConstraints = CA:FALSE\n" + extensions);
    // The CA's config names CA extensions, but as x509_extensions they apply to -x509 output and
    // not to this request.
    openssl({"req", "-new", "-config", file(ca + ".cnf"), "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file(name + ".key"), "-out",
             file(name + ".csr"), "-subj", "/CN=" + name});
    // -CAcreateserial makes the CA's serial file when it is absent, so the first leaf of a CA
    // needs no preparation.
    openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file(ca + ".pem"), "-CAkey", file(ca + ".key"),
             "-CAcreateserial", "-days", "2", "-extfile", file(name + ".ext"), "-out", file(name + ".pem")});
}

void Certificates::make_expired(const std::string& name, const std::string& ca) {
    // openssl ca keeps a database and a serial; only it takes dates in the past.
    ::mkdir(file(name + "-issued").c_str(), 0700);
    // The database must exist, even if empty, before openssl ca runs.
    write_file(file(name + "-index.txt"), "");
    write_file(file(name + "-serial"), "01\n");
    // The policy demands a common name, which the request's /CN= supplies.
    write_file(file(name + "-ca.cnf"), "[ca]\ndefault_ca = past\n[past]\ndatabase = " + file(name + "-index.txt") +
                                           "\nnew_certs_dir = " + file(name + "-issued") + "\nserial = " +
                                           file(name + "-serial") +
                                           "\ndefault_md = sha256\npolicy = anything\nunique_subject = no\n"
                                           "[anything]\ncommonName = supplied\n");
    write_file(file(name + ".ext"), std::string("basicConstraints = CA:FALSE\n") + kServerNames);
    openssl({"req", "-new", "-config", file(ca + ".cnf"), "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file(name + ".key"), "-out",
             file(name + ".csr"), "-subj", "/CN=" + name});
    // Valid from 1 to 2 January 2020. The trusted CA and the right names leave the dates as the
    // reason for refusal. -batch suppresses the confirmation prompts.
    openssl({"ca", "-batch", "-config", file(name + "-ca.cnf"), "-cert", file(ca + ".pem"), "-keyfile",
             file(ca + ".key"), "-in", file(name + ".csr"), "-out", file(name + ".pem"), "-startdate",
             "20200101000000Z", "-enddate", "20200102000000Z", "-extfile", file(name + ".ext"), "-notext"});
}

namespace {

// In mosquitto's configuration the options after a "listener" line belong to that listener, so
// that line must stay first.
std::vector<std::string> listener(int port, const Certificates& c, const std::string& cert) {
    return {"listener " + std::to_string(port) + " 127.0.0.1", "cafile " + c.file("ca.pem"),
            "certfile " + c.file(cert + ".pem"), "keyfile " + c.file(cert + ".key")};
}

// The order must follow enum Server without plain: TlsBroker::port() reads index enum value minus
// one. For example, needs_client_cert is 4, so its listener is ports[3].
std::vector<std::string> tls_listeners(const Certificates& c, const std::array<int, kTlsListeners>& ports) {
    std::vector<std::vector<std::string>> parts = {
        listener(ports[0], c, "server"),
        listener(ports[1], c, "other"),
        listener(ports[2], c, "rogue"),
        listener(ports[3], c, "server"),
        listener(ports[4], c, "self-signed"),
        listener(ports[5], c, "expired"),
    };
    // Added before the parts are joined, so it lands under the fourth listener and not the last
    // one.
    parts[3].push_back("require_certificate true");
    std::vector<std::string> lines;
    for (auto& part : parts) lines.insert(lines.end(), part.begin(), part.end());
    return lines;
}

// Different ports, the plain listener's last: free_port() one after the
// other may hand out the same port twice, so all stay bound until the last
// is chosen.
std::array<int, kTlsListeners + 1> free_ports() {
    std::array<int, kTlsListeners + 1> fds;
    std::array<int, kTlsListeners + 1> ports;
    for (size_t i = 0; i < fds.size(); ++i) {
        fds[i] = -1;
        for (int attempt = 0; attempt < 10 && fds[i] < 0; ++attempt) {
            ports[i] = test_support::free_port();
            fds[i] = test_support::listen_loopback(ports[i]);
        }
        // Ten attempts without a bound socket leave -1 in place of a port that is not held.
        if (fds[i] < 0) ports[i] = -1;
    }
    // The ports must be released before the server can bind them, which opens the gap that the
    // callers' retries cover.
    for (int fd : fds)
        if (fd >= 0) close(fd);
    return ports;
}

}  // namespace

// A port that another test took between free_port() and the bind makes the
// server exit; but something else answers on that port, so a successful
// connect proves nothing. Only the servers' own word that they listen does.
constexpr int kStartAttempts = 5;

TlsBroker::TlsBroker() {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        auto ports = free_ports();
        // Takes the first six ports; the seventh goes to the broker as its plain port.
        std::copy(ports.begin(), ports.begin() + ports_.size(), ports_.begin());
        try {
            broker_ = std::make_unique<test_support::Broker>(tls_listeners(certificates_, ports_), ports.back());
        } catch (const std::runtime_error&) {
            // A constructor that throws leaves broker_ as it was, so it may be null or hold an
            // earlier attempt's broker when the final error is built.
            continue;
        }
        if (broker_->wait_for_log(" running", Millis(5000)) && broker_->running()) return;
    }
    throw std::runtime_error("mosquitto with TLS listeners did not start:\n" + (broker_ ? broker_->log() : ""));
}

// The plain listener's port is kept by the broker; the others sit one below their enum value, so
// expired (6) is ports_[5].
int TlsBroker::port(Server server) const {
    return server == Server::plain ? broker_->port() : ports_[static_cast<int>(server) - 1];
}

std::string TlsBroker::uri(Server server, const std::string& host) const {
    return std::string(server == Server::plain ? "mqtt://" : "mqtts://") + host + ":" +
           std::to_string(port(server));
}

BareTlsServer::BareTlsServer(const Certificates& certificates, const std::vector<std::string>& options) {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = test_support::free_port();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                         "-cert", certificates.file("server.pem"), "-key",
                                         certificates.file("server.key")};
        // The caller's options follow the fixed ones, so a test can add a protocol, ciphers or
        // -Verify.
        argv.insert(argv.end(), options.begin(), options.end());
        // Its input is a pipe: what the test writes goes to the connected client.
        process_ = std::make_unique<Process>(argv, test_support::Input::pipe());
        // It writes ACCEPT once it listens, and exits when it cannot bind.
        bool up = test_support::eventually(
            [&] { return process_->output().find("ACCEPT\n") != std::string::npos || !process_->running(); },
            Millis(5000));
        // The wait also ends when the process exits, so a true result alone does not mean that it
        // listens.
        if (up && process_->running()) return;
    }
    throw std::runtime_error("openssl s_server did not start: " + process_->errors());
}

// If creation fails the constructor throws, and the destructor does not run for the unfinished
// object.
Client::Client(const std::string& uri, const std::string& id) {
    if (MQTTClient_create(&handle_, uri.c_str(), id.c_str(), MQTT_PERSISTENCE_NONE, nullptr) != MQTT_OK)
        throw std::runtime_error("cannot create a client for " + uri);
    options.connect_timeout = 5;
    // Points into this same object, which a copy would get wrong. Tests may change tls until they
    // connect, or set this to null for a connection without TLS.
    options.tls = &tls;
}

Client::~Client() {
    if (MQTTClient_isConnected(handle_)) MQTTClient_disconnect(handle_, 1000);
    MQTTClient_destroy(&handle_);
}

// Measures on the steady clock, so a change of the system time does not distort it. Fractions are
// cut off: 1999.9 ms counts as 1999.
Attempt timed_connect(Client& client) {
    auto start = std::chrono::steady_clock::now();
    int status = client.connect();
    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

}  // namespace tls_test
