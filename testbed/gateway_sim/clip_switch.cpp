#include "clip_switch.h"

#include <iostream>

namespace gateway {

bool ClipSwitch::SwitchTo(const std::string& path, std::string* error) {
  auto clip = std::make_unique<MediaFile>();
  if (!clip->Load(path, error)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  current_ = clip.get();
  loaded_.push_back(std::move(clip));
  ++switches_;
  std::cout << "gateway_sim: switched to " << path << std::endl;
  return true;
}

std::pair<const MediaFile*, uint64_t> ClipSwitch::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {current_, switches_};
}

std::pair<int, json> ClipSwitch::Control(const json& body) {
  const json file = body.is_object() ? body.value("file", json()) : json();
  if (!file.is_string() || file.get<std::string>().empty()) {
    return {400, {{"ok", false}, {"error", "\"file\" names no clip"}}};
  }
  std::string error;
  if (!SwitchTo(file.get<std::string>(), &error)) return {400, {{"ok", false}, {"error", error}}};
  const auto current = Current();
  return {200, {{"ok", true}, {"switches", current.second}, {"video_frames", current.first->video().size()}}};
}

ClipPosition NextKeyFrameAfterSwitch(const MediaFile& before, size_t index, const MediaFile& next) {
  ClipPosition out;
  const auto& video = next.video();
  const int64_t at = index < before.video().size() ? before.video()[index].pts_ms : 0;
  for (size_t i = 0; i < video.size(); ++i) {
    if (video[i].key && video[i].pts_ms >= at) {
      out.video = i;
      break;
    }
  }
  // No key frame from there on: the clip's start, which is one.
  out.audio = next.audio().empty() ? 0 : next.AudioIndexAt(video[out.video].pts_ms);
  return out;
}

}  // namespace gateway
