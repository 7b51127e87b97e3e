// The far end for the connection tests: a separate process that holds one connection and
// speaks with the test through its standard input and output, one line per item.
//
// In:  offer, remote <type> <hex>  make an offer, take the test's description (an offer is
//                                  answered), as description_lines.h in tests/support/far_end says
//      candidate <hex>             take a candidate of the test
//      send <label> <hex>          send a message
//      track <id> <ssrc> <kind>    add a local track (kind 0 audio, 1 video) to the next description
//      expect <id> <kind>          ask, in the next offer, to receive a track of the test
//      counts                      -> "count <ssrc> <kind> <frames> <bytes> <decoded> <width> <height>"
//                                     per received ssrc, then "counts end"
//      stats                       -> "dcstats <label> <sent> <sent bytes> <recv> <recv bytes>"
//                                     per channel, then "transport <proto> <localPort> <remotePort>"
//      quit
// Out: "ready", "candidate <hex>", "state <n>", "data <label> <length> <hex of up to 64 bytes>
//      <fnv-1a of all>"; every message received is sent back on the same channel.
// Arguments: <min_port> <max_port>.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <istream>
#include <map>
#include <mutex>
#include <string>

#include "description_lines.h"
#include "peer_process.h"
#include "rtc/peer_connection_interface.h"
#include "time_scale.h"

using nodrixtest::Hex;
using nodrixtest::Unhex;

namespace {

using farend::WriteLine;

uint64_t Fnv(const uint8_t* d, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ d[i]) * 1099511628211ull;
  return h;
}

class Peer : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  rtc::PeerConnectionInterface* pc = nullptr;
  void OnTrack(const rtc::TrackInfo& t, const rtc::CodecInfo&) override {
    WriteLine("track " + t.track_id + " " + std::to_string(t.ssrc));
  }
  void OnConnectionStateChange(int s) override { WriteLine("state " + std::to_string(s)); }
  void OnRequestPLI(uint32_t) override {}
  void OnBitrateEstimateChanged(int) override {}
  void ReceivedDataMessage(const std::string& label, const uint8_t* data, uint32_t len) override {
    std::string head(reinterpret_cast<const char*>(data), std::min<uint32_t>(len, 64));
    WriteLine("data " + label + " " + std::to_string(len) + " " + Hex(head) + " " +
              std::to_string(Fnv(data, len)));
    pc->SendData(label, data, len, rtc::SendDataOptions{});
  }
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  void OnReceivedFrame(uint32_t ssrc, rtc::EncodedFrame& f) override {
    std::lock_guard<std::mutex> lock(mu);
    Count& c = counts[ssrc];
    c.kind = f.kind;
    c.frames++;
    c.bytes += static_cast<uint64_t>(f.size);
  }
  int OnDecodedFrame(uint32_t ssrc, const rtc::DecodedFrame& f) override {
    std::lock_guard<std::mutex> lock(mu);
    Count& c = counts[ssrc];
    c.decoded++;
    c.width = f.width;
    c.height = f.height;
    return 0;
  }

  struct Count {
    int kind = 0;
    uint64_t frames = 0, bytes = 0, decoded = 0;
    int width = 0, height = 0;
  };
  std::mutex mu;
  std::map<uint32_t, Count> counts;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  rtc::Configuration config;
  config.connect_timeout_ms = testsupport::ScaledMs(config.connect_timeout_ms);  // a slow run's handshake
  config.min_port = static_cast<uint16_t>(std::atoi(argv[1]));
  config.max_port = static_cast<uint16_t>(std::atoi(argv[2]));
  config.transport_addresses.push_back({1, 0, "127.0.0.1"});
  config.name = "test-peer";
  Peer peer;
  auto pc = rtc::PeerConnectionInterface::CreatePeerConnection(config, &peer, &peer);
  if (!pc) {
    WriteLine("error create");
    return 1;
  }
  peer.pc = pc.get();
  pc->CreateDataChannel("datachannel", {0, 0, -1, -1});
  pc->CreateDataChannel("reliableDatachannel", {1, 1, -1, -1});
  pc->CreateDataChannel("dcUnreliable", {0, 0, -1, -1});
  pc->CreateDataChannel("dcReliable", {1, 1, -1, -1});
  pc->SetIceServers(
      {}, nullptr, [](const std::string& c) { WriteLine("candidate " + Hex(c)); }, nullptr);
  farend::ServeLines(*pc, [&](const std::string& cmd, std::istream& is) {
    if (cmd == "candidate") {
      std::string hex;
      is >> hex;
      int r = pc->AddIceCandidate(Unhex(hex));
      if (r != 0) WriteLine("error candidate " + std::to_string(r));
    } else if (cmd == "send") {
      std::string label, hex;
      is >> label >> hex;
      std::string msg = Unhex(hex);
      int r = pc->SendData(label, msg.data(), static_cast<uint32_t>(msg.size()), {});
      if (r != 0) WriteLine("error send " + std::to_string(r));
    } else if (cmd == "track") {
      rtc::TrackInfo t;
      is >> t.track_id >> t.ssrc >> t.kind;
      t.group = "webrtc_group";
      pc->AddLocalTracks({t});
    } else if (cmd == "expect") {
      rtc::TrackInfo t;
      is >> t.track_id >> t.kind;
      pc->AddRemoteTrack(t);
    } else if (cmd == "counts") {
      std::lock_guard<std::mutex> lock(peer.mu);
      for (const auto& [ssrc, c] : peer.counts) {
        WriteLine("count " + std::to_string(ssrc) + " " + std::to_string(c.kind) + " " +
                  std::to_string(c.frames) + " " + std::to_string(c.bytes) + " " + std::to_string(c.decoded) +
                  " " + std::to_string(c.width) + " " + std::to_string(c.height));
      }
      WriteLine("counts end");
    } else if (cmd == "stats") {
      for (const char* label : {"datachannel", "reliableDatachannel", "dcUnreliable", "dcReliable"}) {
        rtc::DataChannelStatsRecord s;
        pc->GetDataChannelStats(label, &s);
        WriteLine(std::string("dcstats ") + label + " " + std::to_string(s.sendPacketNum) + " " +
                  std::to_string(s.sendBytes) + " " + std::to_string(s.recvPacketNum) + " " +
                  std::to_string(s.recvBytes));
      }
      std::promise<void> done;
      pc->GetTransportStats([&](const std::vector<rtc::TransportStatsRecord>& recs) {
        for (size_t i = 0; i < recs.size(); ++i) {
          WriteLine("transport " + std::to_string(i) + " " + std::to_string(recs[i].localPort) + " " +
                    std::to_string(recs[i].remotePort));
        }
        done.set_value();
      });
      done.get_future().wait();
      WriteLine("stats end");
    }
  });
  pc->Close();
  return 0;
}
