/*
 * Wraps one MQTT client handle for tests and writes packets by hand, so that a test can compare
 * what the client sends and script what the broker answers. The packet builders put the body
 * together first, from big-endian 16-bit length fields and text, and then prefix a header that
 * depends on its size. The handshake runs connect on a second thread, because connect blocks while
 * the broker's side is played on the caller's thread. Options are passed at connect, so a test
 * sets them before it.
 */
#include "client_helpers.h"

#include <gtest/gtest.h>

namespace client_test {

Client::Client(std::string uri, std::string id, const std::string& store_dir)
    : uri_(std::move(uri)), id_(std::move(id)) {
    if (store_dir.empty())
        create_rc_ = MQTTClient_create(&handle_, uri_.c_str(), id_.c_str(), MQTT_PERSISTENCE_NONE, nullptr);
    else
        create_rc_ = MQTTClient_create(&handle_, uri_.c_str(), id_.c_str(), MQTT_PERSISTENCE_DIRECTORY,
                                       const_cast<char*>(store_dir.c_str()));
    options.connect_timeout = 2;
}

Client::~Client() {
    if (handle_) MQTTClient_destroy(&handle_);
}

int Client::publish(const std::string& topic, const std::string& payload, int qos, int retained) {
    return MQTTClient_publish(handle_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retained,
                              nullptr);
}

Received Client::receive(Millis timeout) {
    Received result;
    char* topic = nullptr;
    int topic_len = 0;
    ReceivedMessage* message = nullptr;
    result.rc = MQTTClient_receive(handle_, &topic, &topic_len, &message, static_cast<unsigned long>(timeout.count()));
    if (message) {
        result.arrived = true;
        // The length comes from the library, not from a terminating NUL, so a topic with a NUL
        // inside is copied whole.
        result.topic = topic ? std::string(topic, static_cast<std::size_t>(topic_len)) : "";
        result.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payload_len));
        result.qos = message->qos;
        result.retained = message->retained;
        result.dup = message->dup;
        MQTTClient_freeMessage(&message);
    }
    // Outside the branch above, so a topic handed out without a message is released too.
    if (topic) MQTTClient_free(topic);
    return result;
}

namespace {

std::string u16(std::size_t value) {
    return bytes({static_cast<int>(value >> 8) & 0xff, static_cast<int>(value & 0xff)});
}

std::string with_header(int first_byte, const std::string& body) {
    std::string header(1, static_cast<char>(first_byte));
    std::size_t left = body.size();
    // Seven bits per byte, lowest first, with 0x80 set while more follow: 321 is 65 + 2 * 128 and
    // becomes 0xc1 0x02. An empty body still gets its one zero byte.
    do {
        int digit = static_cast<int>(left % 128);
        left /= 128;
        header += static_cast<char>(left ? digit | 0x80 : digit);
    } while (left);
    return header + body;
}

}  // namespace

std::string connect_packet(const std::string& client_id, int keepalive, bool clean, int protocol_level) {
    std::string name = protocol_level == 3 ? "MQIsdp" : "MQTT";
    std::string body = u16(name.size()) + name + bytes({protocol_level, clean ? 0x02 : 0x00}) +
                       u16(static_cast<std::size_t>(keepalive)) + u16(client_id.size()) + client_id;
    return with_header(0x10, body);
}

std::string connack(int code, bool session_present) {
    return bytes({0x20, 0x02, session_present ? 1 : 0, code});
}

std::string publish_packet(int flags, const std::string& topic, int packet_id, const std::string& payload) {
    std::string body = u16(topic.size()) + topic;
    // 0x06 masks the two QoS bits; at QoS 0 the payload follows the topic directly and packet_id
    // is ignored.
    if (flags & 0x06) body += u16(static_cast<std::size_t>(packet_id));
    return with_header(0x30 | flags, body + payload);
}

std::string ack_packet(int type_byte, int packet_id) {
    return bytes({type_byte, 0x02}) + u16(static_cast<std::size_t>(packet_id));
}

int packet_id_of(const std::string& publish) {
    if (publish.size() < 4) return -1;
    // Type, length and the topic's two length bytes take offsets 0 to 3. With topic "t" the id is
    // at 4 + 1 = 5, so at least 7 bytes are needed; a shorter packet gives -1.
    std::size_t at = 4 + ((static_cast<unsigned char>(publish[2]) << 8) | static_cast<unsigned char>(publish[3]));
    if (publish.size() < at + 2) return -1;
    return (static_cast<unsigned char>(publish[at]) << 8) | static_cast<unsigned char>(publish[at + 1]);
}

int handshake(Client& client, test_support::FakeBroker& fake, const std::string& answer, std::string* seen) {
    auto result = std::async(std::launch::async, [&] { return client.connect(); });
    std::string packet;
    if (fake.accept()) {
        packet = fake.read_packet();
        if (!packet.empty()) fake.send(answer);
    }
    if (seen) *seen = packet;
    // Waits for connect to return. If no client was accepted or no CONNECT read, nothing was
    // answered, and connect has to end by itself.
    return result.get();
}

namespace {

int ignore_arrived(void*, char*, int, ReceivedMessage*) { return 1; }

}  // namespace

std::unique_ptr<Client> serviced_store_handle(const std::string& uri, const std::string& id,
                                              const std::string& dir) {
    auto c = std::make_unique<Client>(uri, id, dir);
    EXPECT_EQ(c->created(), MQTT_OK) << MQTTClient_storeReport(nullptr);
    EXPECT_EQ(MQTTClient_setCallbacks(c->handle(), nullptr, nullptr, ignore_arrived, nullptr), MQTT_OK);
    c->options.clean_session = 0;
    c->options.one_in_flight = 0;
    c->options.keepalive_interval = 10;
    return c;
}

}  // namespace client_test
