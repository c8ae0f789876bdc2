#include "reach_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// What --password-file and --keypass-file read, for the whole process:
// the options records point into them.
std::string password_text;
std::string keypass_text;

// A password or passphrase longer than this is no line of a secrets file.
const size_t longest_line = 65535;

[[noreturn]] void cannot_use(const char* what, const char* path, const std::string& why)
{
    std::printf("Cannot read %s %s: %s\n", what, path, why.c_str());
    std::exit(1);
}

// The file's first line, its line feed not included.
const char* first_line(const char* path, const char* what, std::string& into)
{
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr)
        cannot_use(what, path, std::strerror(errno));
    into.clear();
    int c;
    while ((c = std::getc(f)) != EOF && c != '\n' && into.size() <= longest_line)
        into.push_back(static_cast<char>(c));
    const int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (error != 0)
        cannot_use(what, path, std::strerror(error));
    if (into.size() > longest_line)
        cannot_use(what, path, "its first line is longer than 65535 bytes");
    // A zero byte would cut the text short without a word.
    if (into.find('\0') != std::string::npos)
        cannot_use(what, path, "its first line holds a zero byte");
    return into.c_str();
}

struct ReachOption {
    const char* name;
    const char* value; // the value's name in the help text; null: a flag, taking none
    void (*apply)(ReachOptions& reach, const char*& password, const char* value);
    const char* help;  // its line in the help text
};

// Tested in this order, after each program's own options.
const ReachOption reach_options[] = {
    {"--cafile", "file", [](ReachOptions& r, const char*&, const char* v) { r.cafile = v; },
     "trust the CA certificates in this PEM file (turns TLS on)"},
    {"--capath", "dir", [](ReachOptions& r, const char*&, const char* v) { r.capath = v; },
     "trust the CA certificates in this hashed directory (turns TLS on)"},
    {"--cert", "file", [](ReachOptions& r, const char*&, const char* v) { r.cert = v; },
     "present this client certificate, PEM (turns TLS on; needs --key)"},
    {"--key", "file", [](ReachOptions& r, const char*&, const char* v) { r.key = v; },
     "the private key of --cert, PEM"},
    {"--keypass-file", "file",
     [](ReachOptions& r, const char*&, const char* v) { r.keypass = first_line(v, "key passphrase file", keypass_text); },
     "the key's passphrase: the first line of this file"},
    {"--insecure", nullptr, [](ReachOptions& r, const char*&, const char*) { r.insecure = 1; },
     "do not verify the server's certificate or host name (turns TLS on)"},
    {"--alpn", "protocol", [](ReachOptions& r, const char*&, const char* v) { r.alpn = v; },
     "offer this ALPN protocol, e.g. x-amzn-mqtt-ca (turns TLS on)"},
    {"--password-file", "file",
     [](ReachOptions&, const char*& password, const char* v) { password = first_line(v, "password file", password_text); },
     "the password: the first line of this file, kept off the command line"},
};

// The option that first asks for TLS, or null.
const char* tls_option_given(const ReachOptions& r)
{
    return r.cafile ? "--cafile" : r.capath ? "--capath" : r.cert ? "--cert" : r.insecure ? "--insecure"
           : r.alpn ? "--alpn" : nullptr;
}

bool starts_with(const char* text, std::string_view prefix)
{
    return std::string_view(text).substr(0, prefix.size()) == prefix;
}

[[noreturn]] void refuse(const std::string& why, void (*usage)())
{
    std::printf("%s\n", why.c_str());
    usage();
    std::exit(1);  // usage never returns
}

} // namespace

bool take_reach_option(int argc, char** argv, int& pos, ReachOptions& reach, const char*& password,
                       void (*usage)())
{
    for (const ReachOption& option : reach_options) {
        if (std::strcmp(argv[pos], option.name) != 0)
            continue;
        const char* value = nullptr;
        if (option.value != nullptr) {
            if (++pos >= argc) {
                usage();
                std::exit(1);  // usage never returns
            }
            value = argv[pos];
        }
        option.apply(reach, password, value);
        return true;
    }
    return false;
}

void check_reach_options(const ReachOptions& reach, const char* host, void (*usage)())
{
    if (reach.cert != nullptr && reach.key == nullptr)
        refuse("--cert needs --key: the private key of the certificate", usage);
    if (reach.key != nullptr && reach.cert == nullptr)
        refuse("--key needs --cert: the certificate the key belongs to", usage);
    if (reach.keypass != nullptr && reach.key == nullptr)
        refuse("--keypass-file needs --key: the key it opens", usage);
    const char* tls = tls_option_given(reach);
    if (tls == nullptr)
        return;
    for (const char* plain : {"tcp://", "mqtt://"}) {
        if (starts_with(host, plain))
            refuse(std::string(tls) + " needs TLS, which " + plain + " does not speak: use mqtts:// or no scheme",
                   usage);
    }
    if (starts_with(host, "ws://"))
        refuse(std::string(tls) + " needs TLS, which ws:// does not speak: use wss://", usage);
}

bool wants_tls(const ReachOptions& reach)
{
    return tls_option_given(reach) != nullptr;
}

std::string reach_server_uri(const char* host, const char* port, const ReachOptions& reach)
{
    for (std::string_view scheme : {"ws://", "wss://"}) {
        if (!starts_with(host, scheme))
            continue;
        // The port goes between the host and the path.
        const std::string_view rest = std::string_view(host).substr(scheme.size());
        const size_t slash = rest.find('/');
        const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
        return std::string(scheme) + std::string(rest.substr(0, slash)) + ":" + port + std::string(path);
    }
    const bool has_scheme = std::strstr(host, "://") != nullptr;
    return std::string(wants_tls(reach) && !has_scheme ? "mqtts://" : "") + host + ":" + port;
}

void prepare_tls(const ReachOptions& reach, TlsOptions& tls)
{
    tls.version = 1;
    tls.trust_store = reach.cafile;
    tls.ca_path = reach.capath;
    tls.key_store = reach.cert;
    tls.private_key = reach.key;
    tls.private_key_password = reach.keypass;
    tls.alpn = reach.alpn;
    tls.verify_server = reach.insecure ? 0 : 1;
    char reason[1024];
    if (MQTTClient_checkTls(&tls, reason, sizeof reason) != 0) {
        std::printf("Failed to set up TLS: %s\n", reason);
        std::exit(1);
    }
    if (reach.insecure)
        std::printf("Warning: the server's certificate is not verified\n");
}
