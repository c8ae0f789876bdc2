"""QoS 0 end to end over mqtts:// and wss:// next to plain TCP.

All three go through aedes (node, from bench/node_modules, started by the
tests' own script tests/support/aedes_broker.js), the one broker here that
takes every transport: Debian's mosquitto has no WebSocket listener. So
the figures compare transports with each other, not with the main table.
Our pair runs over each; MQTT.js over WebSockets. The server certificate is
made for the run with openssl, for 127.0.0.1.
"""
import os
import re
import subprocess

from .broker import ServerProcess, free_port
from .pairs import Pair

TRANSPORTS = ("tcp", "mqtts", "wss")
HOST = "127.0.0.1"


def make_certificates(directory):
    """A CA and a server certificate it signed, for 127.0.0.1: (ca, cert, key)."""
    def path(name):
        return os.path.join(directory, name)

    with open(path("ext"), "w") as f:
        f.write("basicConstraints = CA:FALSE\nsubjectAltName = IP:127.0.0.1\n")
    steps = [
        ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=bench-ca"],
        ["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=bench"],
        ["x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
         "-CAcreateserial", "-days", "2", "-extfile", path("ext"), "-out", path("server.pem")],
    ]
    for step in steps:
        subprocess.run(["openssl", *step], check=True, capture_output=True, timeout=30)
    return path("ca.pem"), path("server.pem"), path("server.key")


class AedesBroker(ServerProcess):
    """aedes on a free loopback port over one transport; its event lines
    tell who connected and subscribed."""

    def __init__(self, transport, script, prefix, cert, key, attempts=5):
        super().__init__()
        tail = [] if transport == "tcp" else [transport, cert, key]
        for _ in range(attempts):
            self.port = free_port()
            self.proc = subprocess.Popen(["node", script, str(self.port), prefix, *tail],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL)
            self._follow(self.proc.stdout)
            if self.wait_for(rf"^(listening {self.port}|failed .*)$", 10) and self.proc.poll() is None:
                return
            self.stop()
        raise RuntimeError(f"aedes over {transport} did not start")

    def wait_subscribed(self, client_id, topic, timeout=10):
        return self.wait_for(rf"^subscribed {re.escape(client_id)} {re.escape(topic)} \d$", timeout)

    def wait_connected(self, client_id, timeout=10):
        return self.wait_for(rf"^connected {re.escape(client_id)}$", timeout)


def transport_pairs(build_dir, bench_dir, transport, ca):
    """Our pair over the transport, and MQTT.js over WebSockets."""
    feed = os.path.join(build_dir, "publisher", "mqfeed")
    tap = os.path.join(build_dir, "subscriber", "mqtap")
    host = {"tcp": "{}", "mqtts": "mqtts://{}", "wss": "wss://{}/mqtt"}[transport]
    trust = [] if transport == "tcp" else ["--cafile", ca]
    pairs = [Pair("ours",
                  lambda h, p, t, q, i, n: [feed, t, "--host", host.format(h), "--port", p, "--qos", q,
                                            "--clientid", i, "--maxdatalen", n, *trust],
                  lambda h, p, t, q, i: [tap, t, "--host", host.format(h), "--port", p, "--qos", q,
                                         "--clientid", i, *trust, "--delimiter"])]
    if transport == "wss":
        mqttjs = os.path.join(bench_dir, "node_modules", ".bin", "mqtt")
        tls = ["-l", "wss", "--ca", ca]
        pairs.append(Pair("mqtt.js",
                          lambda h, p, t, q, i, n: [mqttjs, "pub", "-h", h, "-p", p, "-q", q, "-t", t,
                                                    "-i", i, "-s", "-M", *tls],
                          lambda h, p, t, q, i: [mqttjs, "sub", "-h", h, "-p", p, "-q", q, "-t", t,
                                                 "-i", i, *tls]))
    return pairs
