#pragma once
// One socket.io client on "/lumolite" with every listener recorded, for the tests.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "time_scale.h"
#include "room_control.h"
#include "sio/client.h"

namespace siotest {

struct Session {
  explicit Session(sio::client::transport_kind kind = sio::client::transport_kind::plain)
      : client(std::make_unique<sio::client>(kind)) {
    rec.Attach(*client);
    sock = client->socket("/lumolite");
  }

  bool ConnectAndOpen(const std::string& url, const std::string& local_ip = std::string(),
                      int timeout_ms = 15000) {
    return client->connect(url, local_ip, 0) && rec.WaitFor("socket_open /lumolite", timeout_ms);
  }

  // Emits and waits for the acknowledgement; false on time-out.
  bool Request(const std::string& name, const sio::message_list& args, sio::message_list* ack,
               int timeout_ms = 10000) {
    auto done = std::make_shared<std::promise<sio::message_list>>();
    auto f = done->get_future();
    sock->emit(name, args, [done](const sio::message_list& a) { done->set_value(a); });
    if (f.wait_for(testsupport::Scaled(std::chrono::milliseconds(timeout_ms))) != std::future_status::ready)
      return false;
    if (ack) *ack = f.get();
    return true;
  }

  bool Join(const std::string& room, const std::string& user, sio::message_list* ack = nullptr) {
    auto body = sio::message::create_object();
    body->set("roomId", sio::message::create_string(room));
    body->set("userId", sio::message::create_string(user));
    return Request("join", {body}, ack);
  }

  Recorder rec;  // outlives the client, whose listeners use it
  std::unique_ptr<sio::client> client;
  sio::socket_ptr sock;
};

// Ids that no other test (or test process sharing the testbed) uses.
inline std::string Unique(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace siotest
