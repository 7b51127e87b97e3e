#include "p2p_gateway.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>

#include "control_fields.h"
#include "ntp_clock.h"
#include "sio_json.h"

namespace gateway {
namespace {

constexpr const char* kNamespace = "/lumolite";

// The frames' capture clock as their receiver sees it: NTP milliseconds carried as a 32-bit
// 90 kHz timestamp, so the time offsets match the frames' times.
int64_t VideoClockNowMs() {
  const int64_t ntp_ms = NtpNowMs();
  return static_cast<int64_t>(static_cast<uint32_t>(static_cast<uint64_t>(ntp_ms) * 90u) / 90u);
}

// The operator's data channels, as its peer-to-peer stream makes them.
std::vector<std::pair<std::string, rtc::DataChannelInit>> OperatorChannels() {
  const rtc::DataChannelInit plain{0, 0, -1, -1};
  const rtc::DataChannelInit reliable{1, 1, -1, -1};
  return {{"datachannel", plain},
          {"reliableDatachannel", reliable},
          {"dcUnreliable", plain},
          {"dcReliable", reliable}};
}

// A peer-to-peer link: records every message (the base class), answers control data with a report
// and latency probes, with a time offset after the echo, or sends the offsets every
// `offset_period_ms` on its own.
class P2PLink : public MediaLink {
 public:
  P2PLink(const std::string& user, const LinkSettings& settings, const MediaFile* file, Journal* journal,
          int64_t offset_ms, int offset_period_ms)
      : MediaLink(user, "p2p", settings, file, journal, &no_echo_),
        offset_ms_(offset_ms),
        offset_period_ms_(offset_period_ms) {
    if (offset_period_ms_ > 0) ticker_ = std::thread([this] { Tick(); });
  }
  ~P2PLink() override {
    {
      std::lock_guard<std::mutex> lock(tick_mu_);
      stop_ticking_ = true;
    }
    tick_cv_.notify_all();
    if (ticker_.joinable()) ticker_.join();
  }

  void ReceivedDataMessage(const std::string& label, const uint8_t* data, uint32_t length) override {
    MediaLink::ReceivedDataMessage(label, data, length);
    const char* text = reinterpret_cast<const char*>(data);
    const json message = ParseOutside(std::string(text, strnlen(text, length)), "data-channel message");
    if (!message.is_object()) return;
    // Control data is answered at once with a report of the same body, as the room side does.
    // A "type" of another kind matches nothing (the operator's text is outside input).
    const json type = message.value("type", json());
    if (type == 90 && message.contains("body")) {
      const std::string report = json({{"type", 91}, {"body", message["body"]}}).dump();
      SendData(label, std::string(report.c_str(), report.size() + 1));
      return;
    }
    if (!message.contains("time") || type != 0) return;
    SendData(label, std::string(text, length));
    if (offset_period_ms_ <= 0) SendOffset(label);
  }

 private:
  void SendOffset(const std::string& label) {
    const std::string offset =
        json({{"time", VideoClockNowMs()}, {"index", ++index_}, {"offset", offset_ms_}, {"type", 1}}).dump();
    SendData(label, std::string(offset.c_str(), offset.size() + 1));
  }
  void Tick() {
    std::unique_lock<std::mutex> lock(tick_mu_);
    while (!tick_cv_.wait_for(lock, std::chrono::milliseconds(offset_period_ms_),
                              [this] { return stop_ticking_; })) {
      if (state() != rtc::kConnectionConnected) continue;
      lock.unlock();
      SendOffset("datachannel");
      lock.lock();
    }
  }

  std::atomic<bool> no_echo_{false};
  const int64_t offset_ms_;
  const int offset_period_ms_;
  std::atomic<int64_t> index_{0};
  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  bool stop_ticking_ = false;
  std::thread ticker_;
};

}  // namespace

bool ParseP2PStreams(const std::string& text, P2PSettings* settings) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  settings->gateway_id = text.substr(0, colon);
  settings->streams.clear();
  std::istringstream in(text.substr(colon + 1));
  std::string id;
  while (std::getline(in, id, ',')) {
    if (!id.empty()) settings->streams.push_back(id);
  }
  return !settings->streams.empty();
}

// One stream's room: its socket.io connection, the invites it saw and the link of the peer it accepted.
class P2PGateway::Room {
 public:
  // stream "" is the gateway's own room, where it invites the operator for the operator's audio.
  Room(const P2PSettings& settings, const std::string& stream, const MediaFile* file, Journal* journal)
      : settings_(settings),
        stream_(stream),
        id_(stream.empty() ? settings.gateway_id : settings.gateway_id + "_" + stream),
        file_(file),
        journal_(journal) {}
  ~Room() { Stop(); }

  const std::string& stream() const { return stream_; }

  bool Start() {
    client_ = std::make_unique<sio::client>();
    client_->set_reconnect_delay(300);
    client_->set_reconnect_delay_max(1000);
    socket_ = client_->socket(kNamespace);
    socket_->on("invite", [this](const std::string&, const sio::message_ptr& data, bool need_ack,
                                 sio::message_list& ack) {
      const int code = OnInvite(Text(ToJson(data), "srcUserId"));
      if (need_ack) ack.push_back(ToMessage({{"code", code}, {"msg", code == 0 ? "ok" : "reject"}}));
    });
    socket_->on("offer", [this](const std::string&, const sio::message_ptr& data, bool need_ack,
                                sio::message_list& ack) {
      const json d = ToJson(data);
      OnOffer(Text(d, "srcUserId"), Text(d, "sdp"));
      if (need_ack) ack.push_back(ToMessage({{"code", 0}, {"msg", "ok"}}));
    });
    socket_->on("answer", [this](const std::string&, const sio::message_ptr& data, bool need_ack,
                                 sio::message_list& ack) {
      const json d = ToJson(data);
      OnAnswer(Text(d, "srcUserId"), Text(d, "sdp"));
      if (need_ack) ack.push_back(ToMessage({{"code", 0}, {"msg", "ok"}}));
    });
    socket_->on("disconnect", [this](const std::string&, const sio::message_ptr& data, bool need_ack,
                                     sio::message_list& ack) {
      const std::string from = Text(ToJson(data), "srcUserId");
      journal_->Add("p2p", {{"room", id_}, {"event", "disconnect"}, {"user", from}});
      std::shared_ptr<MediaLink> link;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (from == peer_) link.swap(link_);
      }
      if (link) link->Close();
      if (need_ack) ack.push_back(ToMessage({{"code", 0}, {"msg", "ok"}}));
    });
    client_->set_socket_open_listener([this](const std::string& nsp) {
      if (nsp == kNamespace) Join();
    });
    client_->set_socket_close_listener([this](const std::string&) { joined_ = false; });
    return client_->connect(settings_.room_url);
  }

  void Stop() {
    if (client_) {
      client_->sync_close();
      client_.reset();
    }
    Drop();
  }

  int Drop() {
    std::shared_ptr<MediaLink> link;
    {
      std::lock_guard<std::mutex> lock(mu_);
      link.swap(link_);
    }
    if (!link) return 0;
    link->Close();
    return 1;
  }

  int Send(const std::string& label, const std::string& bytes) {
    std::shared_ptr<MediaLink> link;
    {
      std::lock_guard<std::mutex> lock(mu_);
      link = link_;
    }
    return link ? link->SendData(label, bytes) : 1;
  }

  // Invites a user of the room; the user's offer makes the link (what it sends is counted).
  bool Invite(const std::string& user) {
    if (!socket_ || !joined_.load()) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      peer_ = user;
    }
    journal_->Add("p2p", {{"room", id_}, {"event", "invite sent"}, {"user", user}});
    socket_->emit("invite", {ToMessage({{"srcUserId", user}})});
    return true;
  }

  json Describe() {
    std::lock_guard<std::mutex> lock(mu_);
    json out = {{"stream", stream_},
                {"room", id_},
                {"joined", joined_.load()},
                {"peer", peer_},
                {"invites", invites_}};
    if (link_) out["link"] = link_->Describe();
    return out;
  }

 private:
  void Join() {
    json join = {{"roomId", id_}, {"userId", id_}, {"role", "gateway"}};
    socket_->emit("join", {ToMessage(join)}, [this](const sio::message_list& args) {
      const json reply = args.empty() ? json() : ToJson(args[0]);
      const bool ok = reply.is_object() && reply.value("code", json()) == 0;
      journal_->Add("joins", {{"room", id_}, {"ok", ok}});
      std::cout << "gateway_sim: joined peer-to-peer room " << id_ << (ok ? "" : " (refused)") << std::endl;
      joined_ = ok;
    });
  }

  // Accepts every invite: a new invite replaces the link of the one before. The offer leaves
  // before the invite's acknowledgement, as the operator's engines expect either order.
  int OnInvite(const std::string& from) {
    journal_->Add("p2p", {{"room", id_}, {"event", "invite"}, {"user", from}});
    if (from.empty()) return -1;
    return OfferLink(from, true);
  }

  // A new link for the user, offered; it replaces the link before.
  int OfferLink(const std::string& from, bool invited) {
    auto link = std::make_shared<P2PLink>(from, settings_.link, file_, journal_, settings_.offset_ms,
                                          settings_.offset_period_ms);
    std::string offer;
    if (!link->Create()) return -2;
    // One stream is one camera: its room's link carries the first video channel (and the audio).
    bool video = false;
    for (const Channel& c : settings_.channels) {
      if (c.kind == 1 && std::exchange(video, true)) continue;
      link->AddChannel(c);
    }
    if (link->Offer(OperatorChannels(), &offer) != rtc::kRtcOk) {
      link->Close();
      return -2;
    }
    std::shared_ptr<MediaLink> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (invited) invites_.push_back(from);
      peer_ = from;
      old.swap(link_);
      link_ = link;
      answered_ = false;
    }
    if (old) old->Close();
    socket_->emit("offer", {ToMessage({{"srcUserId", from}, {"sdp", offer}})});
    return 0;
  }

  // The invited user's offer: a link that receives, answered.
  void OnOffer(const std::string& from, const std::string& sdp) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (from.empty() || from != peer_) return;
    }
    auto link = std::make_shared<P2PLink>(from, settings_.link, file_, journal_, settings_.offset_ms,
                                          settings_.offset_period_ms);
    std::string answer;
    const int rc = link->Create() ? link->Negotiate(sdp, &answer) : -2;
    journal_->Add("p2p", {{"room", id_}, {"event", "offer"}, {"user", from}, {"result", rc}});
    if (rc != rtc::kRtcOk) {
      link->Close();
      return;
    }
    std::shared_ptr<MediaLink> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old.swap(link_);
      link_ = link;
    }
    if (old) old->Close();
    socket_->emit("answer", {ToMessage({{"srcUserId", from}, {"sdp", answer}})});
  }

  // The operator answers every offer, in turn. Two invites in a row make two offers, the first
  // of which the second link replaced, and the link takes the first answer that comes, which is
  // the one to the replaced offer: the answer after it is refused, and the operator's connection
  // that made it would wait for this side in vain. The latest answer always belongs to the
  // operator's live connection, so a refused answer after an accepted one gets a new link and
  // offer, which that connection answers anew.
  void OnAnswer(const std::string& from, const std::string& sdp) {
    std::shared_ptr<MediaLink> link;
    bool answered = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (from == peer_) {
        link = link_;
        answered = answered_;
      }
    }
    const int rc = link ? link->Accept(sdp) : 1;
    journal_->Add("p2p", {{"room", id_}, {"event", "answer"}, {"user", from}, {"result", rc}});
    if (!link) return;
    if (rc == rtc::kRtcOk) {
      std::lock_guard<std::mutex> lock(mu_);
      if (link_ == link) answered_ = true;
      return;
    }
    if (!answered) return;
    journal_->Add("p2p", {{"room", id_}, {"event", "offer again"}, {"user", from}});
    OfferLink(from, false);
  }

  const P2PSettings& settings_;
  const std::string stream_, id_;
  const MediaFile* file_;
  Journal* journal_;
  std::atomic<bool> joined_{false};
  std::unique_ptr<sio::client> client_;
  sio::socket_ptr socket_;
  std::mutex mu_;
  std::string peer_;
  std::vector<std::string> invites_;
  std::shared_ptr<MediaLink> link_;
  bool answered_ = false;  // link_ took an answer to its offer
};

P2PGateway::P2PGateway(P2PSettings settings, const MediaFile* file, Journal* journal) {
  auto shared = std::make_shared<P2PSettings>(std::move(settings));
  settings_ = shared;
  rooms_.push_back(std::make_unique<Room>(*shared, "", file, journal));
  for (const std::string& s : shared->streams)
    rooms_.push_back(std::make_unique<Room>(*shared, s, file, journal));
}

P2PGateway::~P2PGateway() { Stop(); }

bool P2PGateway::Start() {
  for (auto& room : rooms_) {
    if (!room->Start()) return false;
  }
  return true;
}

void P2PGateway::Stop() {
  for (auto& room : rooms_) room->Stop();
}

P2PGateway::Room* P2PGateway::FindRoom(const std::string& stream) {
  for (auto& room : rooms_) {
    if (room->stream() == stream) return room.get();
  }
  return nullptr;
}

std::pair<int, json> P2PGateway::Control(const std::string& method, const std::string& path,
                                         const json& body) {
  if (method == "GET" && path == "/p2p/state") {
    json rooms = json::array();
    for (auto& room : rooms_) rooms.push_back(room->Describe());
    return {200, {{"ok", true}, {"rooms", rooms}}};
  }
  if (method != "POST") return {404, {{"ok", false}, {"error", "unknown request"}}};
  const json stream = body.value("stream", json());
  Room* room = FindRoom(stream.is_null()     ? ""
                        : stream.is_string() ? stream.get<std::string>()
                                             : stream.dump());
  if (!room) return {404, {{"ok", false}, {"error", "unknown stream"}}};
  if (path == "/p2p/send") {
    std::string bytes;
    if (body.contains("text")) {
      const std::string text = Field(body, "text", std::string());
      bytes.assign(text.c_str(), text.size() + 1);  // the gateway's texts end in a NUL
    } else if (!FromHex(Field(body, "hex", std::string()), &bytes)) {
      return {400, {{"ok", false}, {"error", "hex is not hex"}}};
    }
    const int rc = room->Send(Field(body, "label", std::string("datachannel")), bytes);
    return {200, {{"ok", rc == 0}, {"result", rc}}};
  }
  if (path == "/p2p/invite") {
    const bool ok = room->Invite(Field(body, "user", std::string()));
    return {ok ? 200 : 409, {{"ok", ok}}};
  }
  if (path == "/p2p/drop") return {200, {{"ok", true}, {"count", room->Drop()}}};
  return {404, {{"ok", false}, {"error", "unknown request"}}};
}

}  // namespace gateway
