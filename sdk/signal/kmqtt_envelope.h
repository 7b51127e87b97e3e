#pragma once
// Building the JSON texts that travel over MQTT: the envelope and the registration body.
#include <string>

#include "signal/kmqtt_wrapper.h"

// The envelope {"target","source","type","msg"} in cJSON's formatted form; empty when it cannot be built.
std::string KmqttBuildEnvelope(const char* target, const char* source, int type, const char* msg);
// The registration body in cJSON's unformatted form with "timestamp" = wall clock seconds.
std::string KmqttBuildRegistration(const RegistrationItem& item, long long timestamp_s);
// True when id may stand in a topic and as target or source: 1..max_length characters, no MQTT
// wildcard ('+' or '#').
bool KmqttIdUsable(const char* id, int max_length);
