#include "reconnect.h"

#include "retry.h"
#include "stop_signal.h"

bool final_refusal(int rc)
{
    switch (rc) {
    case MQTT_REFUSED_IDENTIFIER:
    case MQTT_REFUSED_CREDENTIALS:
    case MQTT_REFUSED_NOT_AUTHORIZED:
    case 0x85: // MQTT 5: client identifier not valid
    case 0x86: // bad user name or password
    case 0x87: // not authorized
    case 0x8A: // banned
    case 0x8C: // bad authentication method
    case 0x90: // the will's topic name invalid
    case 0x99: // the will's payload format invalid
    case 0x9A: // a retained will not supported
    case 0x9B: // the will's QoS not supported
        return true;
    default:
        return false;
    }
}

int reconnect(ClientHandle handle, ConnectOptions* options, int retry_seconds)
{
    Retry retry(retry_seconds, Retry::Clock::now());
    for (;;) {
        const int rc = MQTTClient_connect(handle, options);
        if (rc == 0 || final_refusal(rc) || stop_requested)
            return rc;
        // With retry_seconds at 0 the deadline has been reached by now, so next gives nothing and
        // the first failure is the result.
        const auto due = retry.next(Retry::Clock::now());
        if (!due)
            return rc;
        sleep_until(*due);
        if (stop_requested)
            return rc;
    }
}
