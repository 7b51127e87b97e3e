/*
 * Builds each connection's settings as a fresh value from the name and port range given, so a
 * caller can change its copy without touching another link's; audio stands before video in the
 * codec list.
 */
#include "link_config.h"

namespace gateway {

rtc::Configuration LinkConfiguration(const std::string& name, uint16_t min_port, uint16_t max_port) {
  rtc::Configuration config;
  config.name = name;
  config.min_port = min_port;
  config.max_port = max_port;
  config.transport_addresses.push_back({1, 0, "127.0.0.1"});
  rtc::CodecInfo audio;
  audio.kind = 0;
  audio.payload_type = 111;
  audio.param = 2;
  audio.clock_rate = 48000;
  rtc::CodecInfo video;
  video.kind = 1;
  video.payload_type = 119;
  video.param = 1;
  video.clock_rate = 90000;
  config.codecs = {audio, video};
  return config;
}

}  // namespace gateway
