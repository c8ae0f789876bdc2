// How both programs reach a server beyond host and port: TLS with a CA file
// or directory, a client certificate, ALPN or no verification at all, the
// WebSocket hosts ws:// and wss://, and the password and the key's
// passphrase read from files, so that they stay off the command line.
//
// The options follow the programs' own: names matched whole, a value in the
// next argument, a missing value is bad usage.
#pragma once

#include "mqtt_client.h"
#include "option_table.h"

#include <string>
#include <string_view>
#include <vector>

struct ReachOptions {
    const char* cafile;   // null: the default trust store
    const char* capath;
    const char* cert;     // client certificate chain, PEM
    const char* key;      // its private key, PEM
    const char* keypass;  // the key's passphrase, from --keypass-file; null: none
    int insecure;         // 1: the server's certificate and name are not verified
    const char* alpn;     // protocol offered in the TLS handshake; null: none
};

#define REACH_OPTIONS_INIT { nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr }

// These options, for a program's table (join_options): they apply to
// reach, and --password-file reads the password into password; a file that
// cannot be read ends the process with a line that names it.
OptionTable reach_option_table(ReachOptions& reach, const char*& password);

// After parsing: options that need another one, or that ask for TLS on a
// host whose scheme is plain, are bad usage, after a line that says why.
void check_reach_options(const ReachOptions& reach, std::string_view host, void (*usage)());

// True for a host that names a Unix socket: unix:PATH, unix://PATH.
bool is_unix_host(std::string_view host);

// True when an option asks for TLS: then prepare_tls fills the record.
bool wants_tls(const ReachOptions& reach);

// The URI handed to the library for one host: host:port as before, or the
// host as it is when it names its own port or a Unix socket; [address]:port
// for a bare IPv6 address; mqtts://host:port when an
// option asks for TLS and the host has no scheme; for a WebSocket host
// ws[s]://HOST[/PATH], ws[s]://HOST:PORT[/PATH].
std::string reach_server_uri(std::string_view host, const char* port, const ReachOptions& reach);

// Fills tls (a version 1 record) from the options and checks that it can
// be used, before any connection: a file that cannot be read, a key that
// does not match its certificate or a passphrase that does not open it
// ends the process with a line that says so. With --insecure it writes
// its warning.
void prepare_tls(const ReachOptions& reach, TlsOptions& tls);
