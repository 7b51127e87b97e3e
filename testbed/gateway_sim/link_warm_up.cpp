#include "link_warm_up.h"

#include <atomic>
#include <utility>
#include <vector>

#include "journal.h"

namespace gateway {

bool WarmUpLinks(const LinkSettings& settings, const MediaFile* file, std::string* error) {
  LinkSettings local = settings;
  local.relay_turn.clear();  // the two links meet on this host, no relay needed
  local.on_data = nullptr;
  Journal scratch;  // nothing of the warm-up shows in the simulator's records
  std::atomic<bool> echo{false};
  // Neither direction sends the clip: "warm-up" offers tracks without a sending thread, "pub" receives.
  MediaLink offerer("warm-up", "warm-up", local, file, &scratch, &echo);
  MediaLink answerer("warm-up", "pub", local, file, &scratch, &echo);
  if (!offerer.Create() || !answerer.Create()) {
    *error = "cannot make a connection (GStreamer's WebRTC elements missing?)";
    return false;
  }
  offerer.AddChannel({"warm_up_audio", 0, 2999});
  offerer.AddChannel({"warm_up_video", 1, 1999});
  std::string offer, answer;
  const std::vector<std::pair<std::string, rtc::DataChannelInit>> channels = {
      {"datachannel", rtc::DataChannelInit{0, 0, -1, -1}}};
  int rc = offerer.Offer(channels, &offer);
  if (rc == rtc::kRtcOk) rc = answerer.Negotiate(offer, &answer);
  if (rc == rtc::kRtcOk) rc = offerer.Accept(answer);
  answerer.Close();
  offerer.Close();
  if (rc != rtc::kRtcOk) {
    *error = "the warm-up negotiation failed: " + std::to_string(rc);
    return false;
  }
  return true;
}

}  // namespace gateway
