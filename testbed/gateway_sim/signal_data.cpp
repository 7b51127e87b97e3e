/*
 * Turns each relayed room message into a journal entry, then an acknowledgement if one was asked
 * for, then a call to the follow-up.
 */
#include "signal_data.h"

#include "sio/message.h"

namespace gateway {

void RecordSignalData(const sio::socket_ptr& socket, Journal& journal,
                      std::function<void(const std::string&, const std::string&)> then) {
  // The lambda keeps a reference to the journal, which must outlive the handler, but its own copy
  // of `then`.
  socket->on("customData", [&journal, then](const std::string&, const sio::message_ptr& data, bool need_ack,
                                            sio::message_list& ack) {
    std::string user, text;
    if (data) {
      if (auto from = data->get("srcUserId")) user = from->get_string();
      if (auto body = data->get("customData")) text = body->get_string();
    }
    // A message without data is still recorded, with empty user and text and size 0.
    journal.Add("signal_data", {{"user", user},
                                {"size", text.size()},
                                {"hex", ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size())}});
    if (need_ack) {
      auto answer = sio::message::create_object();
      answer->set("code", sio::message::create_int(0));
      answer->set("msg", sio::message::create_string("ok"));
      ack.push_back(answer);
    }
    if (then) then(user, text);
  });
}

}  // namespace gateway
