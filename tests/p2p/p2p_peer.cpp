// The far peer of the peer-to-peer tests: one peer-to-peer engine through libstrova.so in a
// process of its own, so that a test can kill it mid-session.
//
//   p2p_peer <room url> <room> <user> [builtin-relay]
// Without "builtin-relay" the default relay points at this host, so no connection waits on DNS.
//
// In (one command a line):
//   connect <peer>          Connect2Peer
//   disconnect              DisconnectPeer
//   refuse | accept         how the observer answers invites
//   channels                external channels "cam0" (video) and "mic0" (audio)
//                           -> "channels <result> <result>"
//   codec <word>            SetPushParam on "cam0" with that codec word (0x10: H.265) -> "codec <result>"
//   file <path> <from>      send the file's access units from its frame <from> on with
//                           SendExternalVideoPacket at 30 fps (timestamp = frame index * 1000 / 30),
//                           and 10 ms of PCM with SendExternalAudio every 10 ms; the file is sent
//                           again from its start until "stop" -> "fed <frames> <first key timestamp>"
//   chatter <peer>          send "chatter" to the peer over the data channel every 2 ms
//   stop                    stop sending (file and chatter)
//   quit
// Out: "ready" once joined, then one line per observer callback (see p2p_observer.h). With
// P2P_PEER_LOG set, the engine's log lines go to standard error with the prefix "B| ".
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "IMediaEngine.h"
#include "p2p_observer.h"
#include "strova_api.h"

namespace {

std::mutex g_outMutex;
void out(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::cout << line << std::endl;
}

struct Unit {
  std::vector<uint8_t> data;
  bool key;
};

std::vector<Unit> readUnits(const std::string& path) {
  std::vector<Unit> units;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return units;
  if (avformat_find_stream_info(fmt, nullptr) >= 0) {
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
      units.push_back(
          {std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&fmt);
  return units;
}

// Sends the units from index `from` on, then the whole file again and again until stopped.
void feed(quvix::IMediaEngine* engine, const std::vector<Unit>& units, size_t from, std::atomic<bool>& stop) {
  std::atomic<bool> videoDone{false};
  std::thread audio([&] {
    std::vector<int16_t> pcm(480 * 2);
    auto next = std::chrono::steady_clock::now();
    for (int64_t n = 0; !videoDone.load(); ++n) {
      for (int i = 0; i < 480; ++i) {
        const auto v = static_cast<int16_t>(
            6000 * std::sin(2 * M_PI * 440 * static_cast<double>(n * 480 + i) / 48000.0));
        pcm[2 * i] = pcm[2 * i + 1] = v;
      }
      AudioFrame frame{reinterpret_cast<uint8_t*>(pcm.data()),
                       static_cast<int32_t>(pcm.size() * sizeof(int16_t)), 2, 48000, n * 10};
      engine->SendExternalAudio(frame, "mic0");
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  int64_t firstKey = -1;
  size_t sent = 0;
  auto next = std::chrono::steady_clock::now();
  for (size_t i = from; !stop.load() && !units.empty(); i = (i + 1) % units.size()) {
    const Unit& unit = units[i];
    MediaPacket packet{};
    packet.data = const_cast<uint8_t*>(unit.data.data());
    packet.size = unit.data.size();
    packet.keyFrame = unit.key;
    // Frame index across repeats, so timestamps keep growing.
    packet.timestamp = static_cast<int64_t>(from + sent) * 1000 / 30;
    if (unit.key && firstKey < 0) firstKey = packet.timestamp;
    engine->SendExternalVideoPacket(packet, "cam0");
    ++sent;
    next += std::chrono::microseconds(1000000 / 30);
    std::this_thread::sleep_until(next);
  }
  videoDone = true;
  audio.join();
  out("fed " + std::to_string(sent) + " " + std::to_string(firstKey));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: p2p_peer <room url> <room> <user> [builtin-relay]" << std::endl;
    return 2;
  }
  const std::string url = argv[1], room = argv[2], user = argv[3];
  if (argc < 5 || std::string(argv[4]) != "builtin-relay") {
    RtcSetDefaultTurnRelay("127.0.0.1", 9922, "relayuser", "relaysecret77");
  }
  if (std::getenv("P2P_PEER_LOG") != nullptr) {
    MediaRegisterLogFunc([](const char* line, void*) { std::cerr << "B| " << line; }, nullptr);
  }
  p2ptest::P2PObserver observer;
  observer.onLine = out;
  quvix::IMediaEngine* engine = CreateStrovaEngineP2P(0, 0);
  engine->RegisterMediaObserver(&observer, nullptr);
  engine->SetSignalUrls(url.c_str());
  if (engine->Join(7, room.c_str(), user.c_str(), "s", 0, false, nullptr) != 0 ||
      !observer.waitLine("joined " + user + " 1", 15000)) {
    out("error join");
    DestroyStrovaEngine(engine);
    return 1;
  }
  out("ready");

  std::atomic<bool> stop{false};
  std::thread feeder;
  std::thread chatter;
  auto stopFeeding = [&] {
    stop = true;
    if (feeder.joinable()) feeder.join();
    if (chatter.joinable()) chatter.join();
    stop = false;
  };
  std::vector<Unit> units;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "connect") {
      std::string peer;
      in >> peer;
      engine->Connect2Peer(peer.c_str());
    } else if (command == "disconnect") {
      engine->DisconnectPeer();
    } else if (command == "refuse" || command == "accept") {
      observer.accept = command == "accept";
    } else if (command == "channels") {
      const int video = engine->CreateLocalMediaChannel("cam0", kMediaChannelVideo, true, 0);
      const int audio = engine->CreateLocalMediaChannel("mic0", kMediaChannelAudio, true, 0);
      out("channels " + std::to_string(video) + " " + std::to_string(audio));
    } else if (command == "codec") {
      std::string word;
      in >> word;
      PushParam param{};
      param.codec = static_cast<int32_t>(std::strtol(word.c_str(), nullptr, 0));
      param.resolutionMinWidth = -1;
      param.resolutionMinHeight = -1;
      out("codec " + std::to_string(engine->SetPushParam("cam0", param)));
    } else if (command == "file") {
      std::string path;
      size_t from = 0;
      in >> path >> from;
      stopFeeding();
      units = readUnits(path);
      if (units.empty() || from >= units.size()) {
        out("error file " + path);
        continue;
      }
      feeder = std::thread([&, from] { feed(engine, units, from, stop); });
    } else if (command == "chatter") {
      std::string peer;
      in >> peer;
      if (chatter.joinable()) continue;
      chatter = std::thread([&, peer] {
        const std::string text = "chatter";
        while (!stop.load()) {
          engine->SendCustomDataViaDataChannel(peer.c_str(), reinterpret_cast<const uint8_t*>(text.data()),
                                               static_cast<int>(text.size()), nullptr);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    } else if (command == "stop") {
      stopFeeding();
    } else if (command == "quit") {
      break;
    }
  }
  stopFeeding();
  DestroyStrovaEngine(engine);
  return 0;
}
