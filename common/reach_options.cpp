#include "reach_options.h"

#include <algorithm>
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

// Does not return, which first_line relies on: after a failed fopen it would otherwise go on with
// a null f.
[[noreturn]] void cannot_use(const char* what, const char* path, const std::string& why)
{
    std::printf("Cannot read %s %s: %s\n", what, path, why.c_str());
    std::exit(1);
}

// The file's first line, its line feed not included.
const char* first_line(const char* path, const char* what, std::string& into)
{
    // The e in the mode closes the descriptor on exec, so a program started from this one does not
    // inherit the secrets file.
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr)
        cannot_use(what, path, std::strerror(errno));
    // A repeated option replaces the earlier text, so a pointer from the earlier call must not be
    // used any more; the option stores the new one.
    into.clear();
    int c;
    // The string can grow to 65536 bytes, one above the limit, which is how the test below tells a
    // line that is too long from one of exactly 65535.
    while ((c = std::getc(f)) != EOF && c != '\n' && into.size() <= longest_line)
        into.push_back(static_cast<char>(c));
    // Saved before fclose, which may change errno.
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

// Where the options go: the running program's record, bound once.
ReachOptions* bound_reach = nullptr;
const char** bound_password = nullptr;

// Tested in this order, after each program's own options.
const ProgramOption reach_options[] = {
    {"--cafile", "file", [](const char* v) { bound_reach->cafile = v; },
     "trust the CAs in this PEM file (turns TLS on)", ValueKind::file},
    {"--capath", "dir", [](const char* v) { bound_reach->capath = v; },
     "trust the CAs in this hashed directory (turns TLS on)", ValueKind::directory},
    {"--cert", "file", [](const char* v) { bound_reach->cert = v; },
     "client certificate (PEM, needs --key; turns TLS on)", ValueKind::file},
    {"--key", "file", [](const char* v) { bound_reach->key = v; }, "the private key of --cert, PEM", ValueKind::file},
    {"--keypass-file", "file",
     [](const char* v) { bound_reach->keypass = first_line(v, "key passphrase file", keypass_text); },
     "the key's passphrase: the first line of this file", ValueKind::file},
    {"--insecure", nullptr, [](const char*) { bound_reach->insecure = 1; },
     "do not verify the server's certificate (turns TLS on)"},
    {"--alpn", "protocol", [](const char* v) { bound_reach->alpn = v; },
     "offer this ALPN protocol (turns TLS on)"},
    {"--password-file", "file", [](const char* v) { *bound_password = first_line(v, "password file", password_text); },
     "the password, from the first line of this file", ValueKind::file},
};

// The option that first asks for TLS, or null.
const char* tls_option_given(const ReachOptions& r)
{
    // --key and --keypass-file are not asked about: check_reach_options refuses a passphrase
    // without a key and a key without --cert, so --cert speaks for both.
    return r.cafile ? "--cafile" : r.capath ? "--capath" : r.cert ? "--cert" : r.insecure ? "--insecure"
           : r.alpn ? "--alpn" : nullptr;
}

// Hex digits, colons and dots (an IPv4 tail), then perhaps a zone after %:
// anything else with colons in it stays no server address.
bool looks_like_v6(std::string_view host)
{
    const std::string_view address = host.substr(0, host.find('%'));
    return address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    // substr shortens the length to what is there, so a text shorter than the prefix compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

[[noreturn]] void refuse(const std::string& why, void (*usage)())
{
    std::printf("%s\n", why.c_str());
    usage();
    std::exit(1);  // usage never returns
}

} // namespace

// Only the addresses are kept, so both arguments must live as long as options are still being
// applied.
OptionTable reach_option_table(ReachOptions& reach, const char*& password)
{
    bound_reach = &reach;
    bound_password = &password;
    return reach_options;
}

void check_reach_options(const ReachOptions& reach, std::string_view host, void (*usage)())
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
    if (is_unix_host(host))
        refuse(std::string(tls) + " needs TLS, which a Unix socket (unix:) does not speak", usage);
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

bool is_unix_host(std::string_view host)
{
    return starts_with(host, "unix:");
}

std::string reach_server_uri(std::string_view host, const char* port, const ReachOptions& reach)
{
    // A socket's path is the whole address.
    if (is_unix_host(host))
        return std::string(host);
    const size_t scheme_end = host.find("://");
    const std::string_view scheme = scheme_end == std::string_view::npos ? "" : host.substr(0, scheme_end + 3);
    std::string_view rest = host.substr(scheme.size());
    // A WebSocket host may have a path; the port goes between it and the host.
    std::string_view path;
    if (scheme == "ws://" || scheme == "wss://") {
        const size_t slash = rest.find('/');
        if (slash != std::string_view::npos) {
            path = rest.substr(slash);
            rest = rest.substr(0, slash);
        }
    }
    // An entry may name its own port: host:port, [v6-address]:port. Two
    // colons or more without brackets are a bare IPv6 address, which takes
    // --port like a name.
    const bool bracketed = rest.substr(0, 1) == "[";
    const bool bare_v6 = !bracketed && std::count(rest.begin(), rest.end(), ':') >= 2 && looks_like_v6(rest);
    const bool has_port = bracketed ? rest.find("]:") != std::string_view::npos
                                    : !bare_v6 && rest.find(':') != std::string_view::npos;
    std::string uri(wants_tls(reach) && scheme.empty() ? "mqtts://" : scheme);
    uri += bare_v6 ? "[" + std::string(rest) + "]" : std::string(rest);
    if (!has_port)
        uri += std::string(":") + port;
    uri += path;
    return uri;
}

void prepare_tls(const ReachOptions& reach, TlsOptions& tls)
{
    // The record receives pointers and no copies, so the texts behind reach must stay in place
    // while tls is in use.
    tls.version = 1;
    tls.trust_store = reach.cafile;
    tls.ca_path = reach.capath;
    tls.key_store = reach.cert;
    tls.private_key = reach.key;
    tls.private_key_password = reach.keypass;
    tls.alpn = reach.alpn;
    tls.verify_server = reach.insecure ? 0 : 1;
    char reason[1024];
    // The library cuts its explanation to the buffer and ends it with a zero byte, so it can be
    // printed whatever its length.
    if (MQTTClient_checkTls(&tls, reason, sizeof reason) != 0) {
        std::printf("Failed to set up TLS: %s\n", reason);
        std::exit(1);
    }
    if (reach.insecure)
        std::printf("Warning: the server's certificate is not verified\n");
}
