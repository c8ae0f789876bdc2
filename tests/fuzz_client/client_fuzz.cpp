// Fuzz target for the whole client: the input is what a server sends once
// the client's CONNECT has arrived, served over a loopback connection that
// closes after the last byte. Its first byte picks how the client is used:
// bit 0 a service thread (callbacks set) rather than calls only, bits 1-2
// the QoS of one message it publishes after connecting. Whatever the bytes,
// the client must not crash, over-read, or outlive the closed connection.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "mqtt_client.h"
#include "net.h"

namespace {

using test_support::Millis;

int listener() {
    static const int fd = test_support::listen_loopback(0);
    if (fd < 0) throw std::runtime_error("cannot listen");
    return fd;
}

// Every connection until the client is done (a refused protocol version
// makes it connect again): reads the CONNECT, sends the stream, closes.
void serve(const uint8_t* data, size_t size, const std::atomic<bool>& done) {
    while (!done) {
        if (!test_support::wait_readable(listener(), Millis(10))) continue;
        int fd = accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char connect[512];
        if (test_support::wait_readable(fd, Millis(1000)) && recv(fd, connect, sizeof connect, 0) > 0)
            test_support::send_all(fd, data, size);
        close(fd);
    }
}

int ignore_message(void*, char*, int, ReceivedMessage*) { return 1; }

// Receives until the client reports the closed connection; bounded, so that
// a client that misses the close shows as a slow input rather than a hang.
void use(ClientHandle client, bool service_thread) {
    for (int pass = 0; pass < 200; ++pass) {
        if (service_thread) {
            if (!MQTTClient_isConnected(client)) return;
            std::this_thread::sleep_for(Millis(5));
            continue;
        }
        char* topic = nullptr;
        int topic_len = 0;
        ReceivedMessage* message = nullptr;
        int rc = MQTTClient_receive(client, &topic, &topic_len, &message, 5);
        if (message) MQTTClient_freeMessage(&message);
        if (topic) MQTTClient_free(topic);
        if (rc != MQTT_OK) return;
    }
    __builtin_trap();  // still connected a second after the server closed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool service_thread = data[0] & 1;
    const int qos = (data[0] >> 1) & 3;
    std::atomic<bool> done{false};
    std::thread server(serve, data + 1, size - 1, std::cref(done));

    const std::string uri = "127.0.0.1:" + std::to_string(test_support::local_port(listener()));
    ClientHandle client = nullptr;
    MQTTClient_create(&client, uri.c_str(), "fuzz", MQTT_PERSISTENCE_NONE, nullptr);
    if (service_thread) MQTTClient_setCallbacks(client, nullptr, nullptr, ignore_message, nullptr);
    ConnectOptions options = CONNECT_OPTIONS_INIT;
    options.connect_timeout = 1;
    options.one_in_flight = 0;
    if (MQTTClient_connect(client, &options) == MQTT_OK) {
        if (qos < 3) MQTTClient_publish(client, "fuzz/t", 4, "data", qos, 0, nullptr);
        use(client, service_thread);
    }
    MQTTClient_disconnect(client, 0);
    MQTTClient_destroy(&client);
    done = true;
    server.join();
    return 0;
}
