#pragma once
// The gateway simulator's room side: it joins the room as the gateway's user over socket.io,
// registers as the room's media endpoint, publishes its channels, and answers the members'
// media requests ("publish", "unpublish", "subscribe", "unsubscribe") relayed by the room server
// with one nodrix connection per requesting user and direction. It joins again whenever the
// socket.io connection comes back (a restarted room server).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "journal.h"
#include "media_file.h"
#include "media_link.h"
#include "sio/client.h"

namespace gateway {

struct GatewaySettings {
  std::string room_url;
  std::string room_id;
  std::string user_id;
  std::string media_server = "gateway-sim";  // the name the room's join answers give for the endpoint
  std::vector<Channel> channels;
  LinkSettings link;
};

class Gateway {
 public:
  Gateway(GatewaySettings settings, const MediaFile* file);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  bool Start();
  void Stop();

  Journal& journal() { return journal_; }
  bool joined() const { return joined_; }
  json Describe() const;
  void SetEcho(bool on) { echo_ = on; }
  // Scripted bytes on a data channel of a link; the nodrix result, or 1 when there is no such link.
  int SendData(const std::string& user, const std::string& direction, const std::string& label,
               const std::string& bytes);
  // Closes the links of a user (one direction or, when empty, both); how many were closed.
  int Drop(const std::string& user, const std::string& direction);
  // Publishes or withdraws one channel on the room; false when not joined.
  bool Announce(const std::string& channel_id, bool publish);
  // The room's custom data: what members send the gateway goes to the handler (user, text);
  // SendCustomData sends a member text, false when not joined.
  void SetCustomDataHandler(std::function<void(const std::string&, const std::string&)> handler);
  bool SendCustomData(const std::string& user, const std::string& text);

 private:
  using LinkKey = std::pair<std::string, std::string>;  // user, direction
  void JoinRoom();
  json OnMediaRequest(const sio::message_ptr& request);
  // Each request's steps are timed in stages ("create": a new link, "replace", "offer", "answer").
  json Subscribe(const std::string& user, const json& payload, bool subscribe, StageTimes* stages);
  json Publish(const std::string& user, const json& payload, bool publish, StageTimes* stages);
  // Applies an offer to the user's link in that direction: a new link when there is none or
  // when the offer comes from another connection of the user.
  std::shared_ptr<MediaLink> Negotiate(const LinkKey& key, const std::string& offer,
                                       const std::function<void(MediaLink&)>& before, std::string* answer,
                                       std::string* error, StageTimes* stages);
  // Removes a channel or published track from the user's link, answers the offer, and closes the
  // link when nothing is left on it.
  json Withdraw(const LinkKey& key, const std::string& offer, const std::string& id,
                const std::function<size_t(MediaLink&)>& remove, StageTimes* stages);
  const Channel* FindChannel(const std::string& id) const;
  void Retire(std::shared_ptr<MediaLink> link);
  // Retire once the far end has closed its side or a few seconds have passed: the answer to the
  // withdrawal that emptied the link is still on its way, and a far end that sees this side close
  // first cannot apply it.
  void RetireAfterAnswer(std::shared_ptr<MediaLink> link);

  const GatewaySettings settings_;
  const MediaFile* file_;
  Journal journal_;
  std::atomic<bool> echo_{true};
  std::atomic<bool> joined_{false};
  std::unique_ptr<sio::client> client_;
  sio::socket_ptr socket_;

  mutable std::mutex mu_;
  std::map<LinkKey, std::shared_ptr<MediaLink>> links_;
  std::map<std::string, bool> announced_;
  std::function<void(const std::string&, const std::string&)> on_custom_data_;

  std::mutex retire_mu_;
  std::vector<std::thread> retiring_;
  std::atomic<bool> stopping_{false};
};

}  // namespace gateway
