#pragma once
// The gateway simulator's peer-to-peer side: for every stream s of gateway g it joins room
// "g_s" as user "g_s" over socket.io and waits for the operator's invite (relayed by the room
// server with the offers, answers and candidates). An accepted invite gets one nodrix connection
// that offers the file's H.264 video and Opus audio with the operator's four data channels; the
// operator's answer completes it. Every data-channel message is recorded in the journal
// (direction "p2p"); a latency probe ({"time", "type": 0}) is echoed as it came and followed by
// a time offset ({"time", "index", "offset", "type": 1}) stamped with the clock the video frames
// carry as their receiver sees it (NTP milliseconds through a 32-bit 90 kHz timestamp), "offset"
// being the configured value. Control data ({"type": 90, "body"}) is answered with a report
// {"type": 91, "body"} of the same body on the same channel.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "journal.h"
#include "media_file.h"
#include "media_link.h"
#include "sio/client.h"

namespace gateway {

struct P2PSettings {
  std::string room_url;
  std::string gateway_id;
  std::vector<std::string> streams;  // stream ids; the rooms and users are gateway_id + "_" + stream
  std::vector<Channel> channels;
  LinkSettings link;
  int64_t offset_ms = 0;  // the "offset" of the time-offset messages
};

// "g:2,3" → gateway g, streams 2 and 3; false when the text has no gateway or no stream.
bool ParseP2PStreams(const std::string& text, P2PSettings* settings);

class P2PGateway {
 public:
  P2PGateway(P2PSettings settings, const MediaFile* file, Journal* journal);
  ~P2PGateway();
  P2PGateway(const P2PGateway&) = delete;
  P2PGateway& operator=(const P2PGateway&) = delete;

  bool Start();
  void Stop();

  // Control requests under "/p2p/": GET /p2p/state, POST /p2p/send {"stream", "label", "text" | "hex"},
  // POST /p2p/drop {"stream"}. (status, answer)
  std::pair<int, json> Control(const std::string& method, const std::string& path, const json& body);

 private:
  class Room;
  std::shared_ptr<const P2PSettings> settings_;  // outlives the rooms, which refer to it
  std::vector<std::unique_ptr<Room>> rooms_;
  Room* FindRoom(const std::string& stream);
};

}  // namespace gateway
