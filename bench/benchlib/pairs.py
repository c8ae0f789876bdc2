"""The three publisher/subscriber pairs, as command lines.

Ours sends each line with its line feed and the subscriber adds nothing
(a bare --delimiter at the end); the peers send the line without it and
their subscribers add one.  Either way the subscriber's output equals the
publisher's input byte for byte.

A subscriber that can write each message as a line of JSON has a second
command line for that: ours with --json, mosquitto_sub with -F %j; each
ends by itself after a count of messages.
"""
import os


class Pair:
    def __init__(self, name, publisher, subscriber, json_subscriber=None):
        self.name = name
        self._publisher = publisher
        self._subscriber = subscriber
        self._json_subscriber = json_subscriber

    @property
    def writes_json(self):
        return self._json_subscriber is not None

    def publisher(self, host, port, topic, qos, client_id, line_bytes):
        return self._publisher(host, str(port), topic, str(qos), client_id, str(line_bytes))

    def subscriber(self, host, port, topic, qos, client_id):
        return self._subscriber(host, str(port), topic, str(qos), client_id)

    def json_subscriber(self, host, port, topic, qos, client_id, count):
        return self._json_subscriber(host, str(port), topic, str(qos), client_id, str(count))


def _after_topic(command, options):
    """The command with the options after its topic: ours ends with a bare
    --delimiter."""
    return command[:2] + list(options) + command[2:]


def speaking(pair, protocol):
    """The pair with both programs speaking that MQTT version."""
    return Pair(pair.name, lambda *a: _after_topic(pair._publisher(*a), ["--protocol", protocol]),
                lambda *a: _after_topic(pair._subscriber(*a), ["--protocol", protocol]))


def subscribing_with(pair, *options):
    """The pair with more options for its subscriber alone (ours: --durable,
    --sync)."""
    return Pair(pair.name, pair._publisher, lambda *a: _after_topic(pair._subscriber(*a), options))


def publishing_with(pair, *options):
    """The pair with more options for its publisher alone (ours: --spool)."""
    return Pair(pair.name, lambda *a: _after_topic(pair._publisher(*a), options), pair._subscriber)


def make_pairs(build_dir, bench_dir):
    feed = os.path.join(build_dir, "publisher", "mqfeed")
    tap = os.path.join(build_dir, "subscriber", "mqtap")
    mqttjs = os.path.join(bench_dir, "node_modules", ".bin", "mqtt")
    return [
        Pair("ours",
             lambda h, p, t, q, i, n: [feed, t, "--host", h, "--port", p, "--qos", q,
                                       "--clientid", i, "--maxdatalen", n],
             lambda h, p, t, q, i: [tap, t, "--host", h, "--port", p, "--qos", q,
                                    "--clientid", i, "--delimiter"],
             lambda h, p, t, q, i, n: [tap, t, "--host", h, "--port", p, "--qos", q,
                                       "--clientid", i, "--json", "--count", n]),
        Pair("mosquitto",
             lambda h, p, t, q, i, n: ["mosquitto_pub", "-h", h, "-p", p, "-q", q, "-t", t,
                                       "-i", i, "-l"],
             lambda h, p, t, q, i: ["mosquitto_sub", "-h", h, "-p", p, "-q", q, "-t", t,
                                    "-i", i],
             lambda h, p, t, q, i, n: ["mosquitto_sub", "-h", h, "-p", p, "-q", q, "-t", t,
                                       "-i", i, "-F", "%j", "-C", n]),
        Pair("mqtt.js",
             lambda h, p, t, q, i, n: [mqttjs, "pub", "-h", h, "-p", p, "-q", q, "-t", t,
                                       "-i", i, "-s", "-M"],
             lambda h, p, t, q, i: [mqttjs, "sub", "-h", h, "-p", p, "-q", q, "-t", t,
                                    "-i", i]),
    ]
