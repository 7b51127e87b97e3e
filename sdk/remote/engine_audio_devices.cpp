/*
 * Applies the configured playout and microphone names to an engine. Each side's device manager is
 * searched for the name first, and the name is set only if the search finds it.
 */
#include "remote/engine_audio_devices.h"

#include "IMediaEngine.h"
#include "common/sdk_logger.h"

namespace {

constexpr size_t kDeviceTextBytes = 256;  // what the managers write a name or id into

// Whether a device of the manager's list is called or identified by name.
template <typename Manager>
bool ListsDevice(Manager* manager, const std::string& name) {
  const int count = manager->GetDeviceCount();
  for (int i = 0; i < count; ++i) {
    char device[kDeviceTextBytes] = {};
    char id[kDeviceTextBytes] = {};
    // An entry whose GetDevice call fails is skipped; names and ids must match exactly, including
    // case.
    if (manager->GetDevice(i, device, id) && (name == device || name == id)) return true;
  }
  return false;
}

template <typename Manager>
void Choose(Manager* manager, const char* key, const std::string& name, std::atomic<bool>* warned) {
  if (name.empty() || !manager) return;
  if (!ListsDevice(manager, name)) {
    // exchange returns the previous flag, so among engines sharing warned the first miss logs and
    // later ones stay silent.
    if (!warned || !warned->exchange(true))
      KELO_LOG(kLogWarning, key << " names no device, the default device is used: " << name);
    return;
  }
  if (!manager->SetCurDeviceName(name.c_str())) KELO_LOG(kLogWarning, key << " not taken: " << name);
}

}  // namespace

void ChooseEngineAudioDevices(quvix::IMediaEngine* engine, const std::string& play, const std::string& record,
                              AudioDeviceWarnings* warned) {
  if (!engine) return;
  Choose(engine->GetPlayoutManager(), "audio_play", play, warned ? &warned->play : nullptr);
  Choose(engine->GetMicManager(), "audio_record", record, warned ? &warned->record : nullptr);
}
