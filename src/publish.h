// The broker link's publishing, for the units that publish (the position, the
// heartbeat, the pilot): what they may call of the link and nothing more.
// Defined by the link, src/mqttjson.cpp.
#pragma once

// Publishes the text, bare, on the topic, at QoS 0.
int mqtt_wirte(const char* text);
// Publishes text on the boat's topic + subtopic (e.g. kPositionSubtopic), with the given QoS and retain flag.
// The topic is derived once, like the status topic.
// Both return the library's result: MOSQ_ERR_SUCCESS, or why the text did not
// go (MOSQ_ERR_NO_CONN for QoS 0 while the link is down, and without a
// client). A failure is counted (mqtt_publish_failures) and said once, with its
// topic, until a publish on that topic goes out again; not once the stop has
// begun, nor without a client (no link at all: before mqtt_Init, after the stop).
int mqtt_publish_subtopic(const char* subtopic, const char* text, int qos, bool retain);
// Failed publishes since start, counted as said above. Any thread.
unsigned long long mqtt_publish_failures();
// True while the broker has accepted the link and the stop has not begun:
// what is published now goes out now. Any thread.
bool mqtt_link_up();
