// What the client tests share: a handle that is always destroyed, packets
// written out by hand, and a CONNECT/CONNACK exchange with the fake broker.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "fake_broker.h"
#include "mqtt_client.h"

namespace client_test {

using test_support::bytes;
using test_support::Millis;

struct Received {
    int rc = 0;
    bool arrived = false;
    std::string topic;
    std::string payload;
    int qos = -1;
    int retained = 0;
    int dup = 0;
};

// Runs an action when the scope ends, however it ends.
class OnExit {
public:
    explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
    ~OnExit() { action_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    std::function<void()> action_;
};

// One client handle for the whole test, destroyed however the test ends.
class Client {
public:
    // With a store directory, the handle keeps its messages there.
    explicit Client(std::string uri, std::string id = "c1", const std::string& store_dir = "");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    ClientHandle handle() const { return handle_; }
    int created() const { return create_rc_; }

    int connect() { return MQTTClient_connect(handle_, &options); }
    int publish(const std::string& topic, const std::string& payload, int qos, int retained = 0);
    int subscribe(const std::string& filter, int qos) { return MQTTClient_subscribe(handle_, filter.c_str(), qos); }
    // One receive call; the message, if any, copied out and freed.
    Received receive(Millis timeout);

    ConnectOptions options = CONNECT_OPTIONS_INIT;

private:
    // Kept for the handle's whole life: the library may refer to them.
    std::string uri_;
    std::string id_;
    ClientHandle handle_ = nullptr;
    int create_rc_;
};

// A handle with a directory store and the service thread that mqfeed
// uses, set to keep its session: for the stores' tests against mosquitto.
std::unique_ptr<Client> serviced_store_handle(const std::string& uri, const std::string& id,
                                              const std::string& dir);

// CONNECT as our client must send it: no user name, password or will.
// protocol_level 4 is 3.1.1 ("MQTT"), 3 is 3.1 ("MQIsdp").
std::string connect_packet(const std::string& client_id, int keepalive, bool clean, int protocol_level = 4);
std::string connack(int code, bool session_present = false);
// PUBLISH with the flags nibble given whole (QoS, DUP, RETAIN); packet_id only when QoS > 0.
std::string publish_packet(int flags, const std::string& topic, int packet_id, const std::string& payload);
// PUBACK, PUBREC, PUBREL, PUBCOMP: a type byte and a packet id.
std::string ack_packet(int type_byte, int packet_id);
// The packet id of a PUBLISH at QoS 1 or 2 on a one-byte remaining length.
int packet_id_of(const std::string& publish);

// Runs connect in the background while the fake broker accepts, reads the
// CONNECT (stored in *seen) and answers with the given CONNACK bytes.
int handshake(Client& client, test_support::FakeBroker& fake, const std::string& answer,
              std::string* seen = nullptr);

}  // namespace client_test
