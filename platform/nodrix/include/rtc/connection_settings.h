#pragma once
// What a connection's owner has handed it: the configuration it was created with and the last
// value of each run-time setting. Read back by the owner's tools and tests; the connection
// itself keeps working from its own copies.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtc/nodrix_export.h"
#include "rtc/rtc_types.h"

namespace rtc {

class PeerConnectionInterface;

struct ConnectionSettings {
  Configuration configuration;
  int receive_mode = -1;                   // last SetReceiveMode; -1 never called
  int bitrate_estimate_type = -1;          // last SetBitrateEstimateType; -1 never called
  int multi_trans_mode = -1;               // last SetMultiTransMode; -1 never called
  int double_trans_mode = -1;              // last SetDoubleTransMode; -1 never called
  std::map<uint32_t, int> track_bitrates;  // last SetTrackBitrate per ssrc
  int ice_server_calls = 0;                // number of SetIceServers calls
  std::vector<IceServerInfo> ice_servers;  // the list of the last one
  std::vector<std::pair<std::string, DataChannelInit>> data_channels;  // CreateDataChannel calls in order
};

// Fills out for a connection made by CreatePeerConnection; false for null or a foreign object.
NODRIX_API bool GetConnectionSettings(const PeerConnectionInterface* connection, ConnectionSettings* out);

}  // namespace rtc
