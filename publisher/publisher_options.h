// mqfeed's command line: its one options record, the parser that fills it,
// the usage text and the help text.
#pragma once

#include "reach_options.h"
#include "session_options.h"
#include "will_options.h"

// The numbers below are documented in the manual page and the README; a
// test holds those to them.

// The keep-alive interval without --keepalive: a link that stopped taking
// mqfeed's data is noticed within 1.5 times that.
inline constexpr int publisher_keepalive_seconds = 10;

// What --spool may take without --spool-max: 1 GiB.
inline constexpr long long publisher_spool_max = 1LL << 30;

struct PublisherOptions {
    const char* clientid;
    const char* delimiter;  // bytes that end a chunk; empty: every byte is a chunk
    int maxdatalen;         // size of the chunk buffer, so the longest chunk
    int qos;
    int retained;
    const char* username;   // null: none
    const char* password;   // null: none
    const char* host;
    const char* port;       // kept as text: it only goes into the server URI
    int verbose;            // 1: progress lines
    int whole;              // 1: all of standard input is one message
    int json;               // 1: each line of standard input is one message in JSON
    ReachOptions reach;     // TLS files, ALPN; --password-file sets password
    SessionOptions session; // --retry, --protocol, --property (a user property of every message)
    int maxinflight;        // 0: the library's window; else at most that many QoS 1/2 messages in flight
    long expiry;            // MQTT 5: seconds each message lives; -1: for ever
    const char* contenttype; // MQTT 5: null: none
    int keepalive;          // seconds, 1 to 65535: a link that stopped taking our data is noticed
    WillSettings will;      // --will-topic and the options of the last will
    int rate;               // 0: no limit; else at most that many messages a second
    const char* spool;      // null: none; else the directory that keeps QoS 1/2 messages until acknowledged
    long long spoolmax;     // bytes the spooled messages may take
};

// Holds the built-in defaults from load time; the strings it points to are
// constants or the process's own arguments and are never freed.
extern PublisherOptions publisher_options;

// What mqfeed --help prints, and what its shell completion is made from.
ProgramHelp publisher_help();

// With --help or --version as the first argument, prints that text and
// exits with status 0; else returns.
void answer_publisher_help_or_version(const char* first_argument);

// Reads argv[2] onwards into publisher_options; bad usage ends the process.
// argv[1] is the topic, which bounds how large a chunk may be.
void parse_publisher_options(int argc, char** argv);

// Writes the fixed usage text, then exits with status 1.
[[noreturn]] void print_publisher_usage();
