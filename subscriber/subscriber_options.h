// mqtap's command line: its one options record, the parser that fills it,
// the usage text and the help text.
#pragma once

#include "reach_options.h"
#include "session_options.h"
#include "will_options.h"

// The numbers below are documented in the manual page and the README; a
// test holds those to them.

// The keep-alive interval without --keepalive.
inline constexpr int default_keepalive_seconds = 10;
// The exit status of a stop by --timeout, mosquitto_sub's, which scripts test for.
inline constexpr int timed_out_status = 27;

struct SubscriberOptions {
    const char* clientid;
    int nodelimiter;        // 1: nothing is written after a payload
    const char* delimiter;  // written after each payload unless nodelimiter
    int qos;
    const char* username;   // null: none
    const char* password;   // null: none
    const char* host;
    const char* port;       // kept as text: it only goes into the server URI
    int showtopics;         // 1: each payload is preceded by its topic and a tab
    int keepalive;          // seconds, handed to the library unchecked
    int count;              // 0: no limit; else the stop once this many records are written
    int timeout;            // 0: none; else seconds from the subscription to the stop
    int json;               // 1: each message as one line of JSON, and nothing else on standard output
    int noretained;         // 1: messages that arrive with the retained flag are skipped
    int quiet;              // 1: standard output holds the records alone, as with json
    ReachOptions reach;     // TLS files, ALPN; --password-file sets password
    SessionOptions session; // --retry, --protocol, --property (a user property of the CONNECT)
    WillSettings will;      // --will-topic and the options of the last will
    int filter_count;       // --filter: filters subscribed to beside the first argument, in their order
    const char* const* filters;
    int exclude_count;      // --exclude: messages whose topic matches one of these are skipped
    const char* const* excludes;
    int durable;            // 1: the session lives on the server across runs
    int subscribe_only;     // 1: with durable, subscribe and leave at once
    int sync;               // 1: standard output, a file, is synced before the acks
};

// Holds the built-in defaults from load time; the strings it points to are
// constants or the process's own arguments and are never freed.
extern SubscriberOptions subscriber_options;

// What mqtap --help prints, and what its shell completion is made from.
ProgramHelp subscriber_help();

// With --help or --version as the first argument, prints that text and
// exits with status 0; else returns.
void answer_subscriber_help_or_version(const char* first_argument);

// Whether the command line asks for standard output to hold the records
// alone (--json or --quiet), found before it is parsed.
bool records_only_requested(int argc, char** argv);

// Reads argv[2] onwards into subscriber_options; bad usage ends the process.
void parse_subscriber_options(int argc, char** argv);

// Writes the usage text with the current values, then exits with status 1.
[[noreturn]] void print_subscriber_usage();
