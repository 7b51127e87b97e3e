#include "gateway.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "signal_data.h"
#include "sio_json.h"

namespace gateway {
namespace {

json Failure(int code, const std::string& msg) { return {{"code", code}, {"msg", msg}}; }

constexpr auto kRetireGrace = std::chrono::seconds(5);

}  // namespace

Gateway::Gateway(GatewaySettings settings, const MediaFile* file)
    : settings_(std::move(settings)), file_(file) {}

Gateway::~Gateway() { Stop(); }

bool Gateway::Start() {
  client_ = std::make_unique<sio::client>();
  client_->set_reconnect_delay(300);
  client_->set_reconnect_delay_max(1000);
  socket_ = client_->socket("/lumolite");
  socket_->on("mediaRequest", [this](const std::string&, const sio::message_ptr& data, bool need_ack,
                                     sio::message_list& ack) {
    json answer = OnMediaRequest(data);
    if (need_ack) ack.push_back(ToMessage(answer));
  });
  RecordSignalData(socket_, journal_, [this](const std::string& user, const std::string& text) {
    if (on_custom_data_) on_custom_data_(user, text);
  });
  client_->set_socket_open_listener([this](const std::string& nsp) {
    if (nsp == "/lumolite") JoinRoom();
  });
  client_->set_socket_close_listener([this](const std::string&) {
    joined_ = false;
    std::cout << "gateway_sim: room connection closed" << std::endl;
  });
  return client_->connect(settings_.room_url);
}

void Gateway::Stop() {
  stopping_ = true;
  std::vector<std::thread> retiring;
  {
    std::lock_guard<std::mutex> lock(retire_mu_);
    retiring.swap(retiring_);
  }
  for (auto& t : retiring) t.join();
  if (client_) {
    client_->sync_close();
    client_.reset();
  }
  std::map<LinkKey, std::shared_ptr<MediaLink>> links;
  {
    std::lock_guard<std::mutex> lock(mu_);
    links.swap(links_);
  }
  for (auto& kv : links) kv.second->Close();
}

void Gateway::JoinRoom() {
  json join = {{"roomId", settings_.room_id}, {"userId", settings_.user_id}, {"role", "gateway"}};
  socket_->emit("join", {ToMessage(join)}, [this](const sio::message_list& args) {
    json reply = args.empty() ? json() : ToJson(args[0]);
    const bool ok = reply.is_object() && reply.value("code", json()) == 0;
    journal_.Add("joins", {{"room", settings_.room_id}, {"ok", ok}});
    std::cout << "gateway_sim: joined room " << settings_.room_id << (ok ? "" : " (refused)") << std::endl;
    if (!ok) return;
    socket_->emit("mediaEndpoint",
                  {ToMessage({{"roomId", settings_.room_id}, {"mediaServer", settings_.media_server}})});
    {
      std::lock_guard<std::mutex> lock(mu_);
      announced_.clear();
    }
    for (const Channel& c : settings_.channels) Announce(c.id, true);
    joined_ = true;
  });
}

bool Gateway::Announce(const std::string& channel_id, bool publish) {
  const Channel* c = FindChannel(channel_id);
  if (!c || !socket_) return false;
  const std::string type = c->kind == 0 ? "audio" : "video";
  json track = {{"trackId", c->id}, {"mediaType", type}};
  json body;
  if (publish) {
    track["streamId"] = c->id;
    // One publishing session per run of the program, as a gateway that starts again publishes
    // under a new session.
    const std::string session = settings_.user_id + "-session-" + std::to_string(getpid());
    body = {{"sdp", ""}, {"tracks", json::array({track})}, {"sessionId", session}, {"preferCodec", "h264"}};
  } else {
    body = {{"sdp", ""}, {"tracks", json::array({track})}};
  }
  socket_->emit(publish ? "publish" : "unpublish", {ToMessage(body)});
  std::lock_guard<std::mutex> lock(mu_);
  if (publish) {
    announced_[c->id] = true;
  } else {
    announced_.erase(c->id);
  }
  return true;
}

const Channel* Gateway::FindChannel(const std::string& id) const {
  for (const Channel& c : settings_.channels) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

json Gateway::OnMediaRequest(const sio::message_ptr& request) {
  const json r = ToJson(request);
  const std::string event = Text(r, "event");
  const std::string user = Text(r, "userId");
  const json payload = r.is_object() && r.contains("payload") ? r["payload"] : json::object();
  // Kept at once, so that a request whose answer is still being made can be told from one that
  // never came.
  journal_.Add("arrivals", {{"event", event}, {"user", user}});
  const auto began = std::chrono::steady_clock::now();
  StageTimes stages;
  json answer;
  if (user.empty()) {
    answer = Failure(400, "no user");
  } else if (event == "subscribe" || event == "unsubscribe") {
    answer = Subscribe(user, payload, event == "subscribe", &stages);
  } else if (event == "publish" || event == "unpublish") {
    answer = Publish(user, payload, event == "publish", &stages);
  } else {
    answer = Failure(400, "unknown request " + event);
  }
  // How long the answer took, and its steps: the far end gives up on it after a few seconds.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  json entry = {{"event", event},
                {"user", user},
                {"code", answer.value("code", 0)},
                {"ms", ms},
                {"stages", stages.times()}};
  if (answer.contains("msg")) entry["msg"] = answer["msg"];
  if (payload.is_object() && payload.contains("track")) entry["track"] = payload["track"];
  if (payload.is_object() && payload.contains("tracks")) entry["tracks"] = payload["tracks"];
  journal_.Add("requests", entry);
  return answer;
}

std::shared_ptr<MediaLink> Gateway::Negotiate(const LinkKey& key, const std::string& offer,
                                              const std::function<void(MediaLink&)>& before,
                                              std::string* answer, std::string* error, StageTimes* stages) {
  std::shared_ptr<MediaLink> link;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = links_.find(key);
    if (it != links_.end()) link = it->second;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!link) {
      link = std::make_shared<MediaLink>(key.first, key.second, settings_.link, file_, &journal_, &echo_);
      const bool created = link->Create();
      stages->Mark("create");
      if (!created) {
        *error = "cannot create a connection";
        return nullptr;
      }
      std::shared_ptr<MediaLink> old;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto& slot = links_[key];
        old = slot;
        slot = link;
      }
      if (old) {
        link->TakeOver(*old);
        Retire(old);
        stages->Mark("replace");
      }
    }
    if (before) before(*link);
    const int rc = link->Negotiate(offer, answer, stages);
    if (rc == rtc::kRtcOk) return link;
    if (rc != rtc::kRtcErrorInvalidState || attempt > 0) {
      *error = "offer refused: " + std::to_string(rc);
      return nullptr;
    }
    // An offer of another connection of the user: that connection replaces this one.
    std::cout << "gateway_sim: new " << key.second << " connection of " << key.first << std::endl;
    link.reset();
  }
  return nullptr;
}

void Gateway::Retire(std::shared_ptr<MediaLink> link) {
  journal_.Add("links", {{"user", link->user()}, {"direction", link->direction()}, {"closed", true}});
  link->Close();
}

void Gateway::RetireAfterAnswer(std::shared_ptr<MediaLink> link) {
  std::lock_guard<std::mutex> lock(retire_mu_);
  retiring_.emplace_back([this, link] {
    const auto deadline = std::chrono::steady_clock::now() + kRetireGrace;
    while (!stopping_ && link->state() < rtc::kConnectionDisconnected &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Retire(link);
  });
}

json Gateway::Subscribe(const std::string& user, const json& payload, bool subscribe, StageTimes* stages) {
  const json track = payload.is_object() && payload.contains("track") ? payload["track"] : json::object();
  const std::string channel_id = Text(track, "srcTrackId");
  const std::string src_user = Text(track, "srcUserId");
  const std::string offer = Text(payload, "sdp");
  const Channel* channel = FindChannel(channel_id);
  if (!channel || (!src_user.empty() && src_user != settings_.user_id)) {
    return Failure(404, "no such channel: " + channel_id);
  }
  const LinkKey key{user, "sub"};
  std::string answer, error;
  if (subscribe) {
    const Channel c = *channel;
    if (!Negotiate(
            key, offer, [c](MediaLink& l) { l.AddChannel(c); }, &answer, &error, stages)) {
      return Failure(500, error);
    }
    return {{"code", 0}, {"sdp", answer}, {"mediaServer", settings_.media_server}};
  }
  return Withdraw(
      key, offer, channel_id, [&channel_id](MediaLink& l) { return l.RemoveChannel(channel_id); }, stages);
}

json Gateway::Publish(const std::string& user, const json& payload, bool publish, StageTimes* stages) {
  const json tracks = payload.is_object() && payload.contains("tracks") ? payload["tracks"] : json::array();
  if (!tracks.is_array() || tracks.empty()) return Failure(400, "no tracks");
  const std::string track_id = Text(tracks[0], "trackId");
  const std::string offer = Text(payload, "sdp");
  const LinkKey key{user, "pub"};
  std::string answer, error;
  if (publish) {
    if (!Negotiate(
            key, offer, [track_id](MediaLink& l) { l.NotePublished(track_id); }, &answer, &error, stages)) {
      return Failure(500, error);
    }
    return {{"code", 0}, {"sdp", answer}, {"mediaServer", settings_.media_server}};
  }
  return Withdraw(
      key, offer, track_id, [&track_id](MediaLink& l) { return l.RemovePublished(track_id); }, stages);
}

json Gateway::Withdraw(const LinkKey& key, const std::string& offer, const std::string& id,
                       const std::function<size_t(MediaLink&)>& remove, StageTimes* stages) {
  std::shared_ptr<MediaLink> link;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = links_.find(key);
    if (it != links_.end()) link = it->second;
  }
  if (!link) return Failure(404, "nothing of " + id + " on this connection");
  const size_t left = remove(*link);
  std::string answer;
  if (link->Negotiate(offer, &answer, stages) != rtc::kRtcOk) answer.clear();
  if (left == 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = links_.find(key);
      if (it != links_.end() && it->second == link) links_.erase(it);
    }
    link->FinishFiles();  // what it received is complete now, not at its close
    RetireAfterAnswer(link);
  }
  return {{"code", 0}, {"sdp", answer}};
}

json Gateway::Describe() const {
  std::vector<std::shared_ptr<MediaLink>> links;
  json announced = json::array();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& kv : links_) links.push_back(kv.second);
    for (const auto& kv : announced_) announced.push_back(kv.first);
  }
  json out = {{"joined", joined_.load()},
              {"room", settings_.room_id},
              {"user", settings_.user_id},
              {"announced", announced}};
  json list = json::array();
  for (const auto& l : links) list.push_back(l->Describe());
  out["links"] = list;
  return out;
}

int Gateway::SendData(const std::string& user, const std::string& direction, const std::string& label,
                      const std::string& bytes) {
  std::shared_ptr<MediaLink> link;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = links_.find({user, direction});
    if (it != links_.end()) link = it->second;
  }
  return link ? link->SendData(label, bytes) : 1;
}

int Gateway::Drop(const std::string& user, const std::string& direction) {
  std::vector<std::shared_ptr<MediaLink>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = links_.begin(); it != links_.end();) {
      if (it->first.first == user && (direction.empty() || it->first.second == direction)) {
        dropped.push_back(it->second);
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : dropped) {
    journal_.Add("drops", {{"user", l->user()}, {"direction", l->direction()}});
    l->Close();
  }
  return static_cast<int>(dropped.size());
}

void Gateway::SetCustomDataHandler(std::function<void(const std::string&, const std::string&)> handler) {
  on_custom_data_ = std::move(handler);  // set before Start
}

bool Gateway::SendCustomData(const std::string& user, const std::string& text) {
  if (!socket_ || !joined_) return false;
  socket_->emit("customData", {ToMessage({{"srcUserId", user}, {"customData", text}})});
  return true;
}

}  // namespace gateway
