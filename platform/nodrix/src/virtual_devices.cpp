// Device lists, camera preview and the null playout device.
#include "virtual_devices.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "audio_codec.h"
#include "audio_devices.h"
#include "cameras.h"
#include "image_files.h"
#include "log.h"
#include "periodic_worker.h"
#include "pixel_convert.h"
#include "render_registry.h"
#include "rtc/device_info.h"
#include "rtc/virtual_device_list.h"
#include "screens.h"

namespace nodrix {
namespace {

// Keeps the declared virtual devices, answers device enumeration, runs camera previews and takes
// the audio of the null playout device. Three process-wide objects hold the state, each with its
// own mutex: the device lists, the running previews by device id, and the playout file.
// Enumeration goes through the camera, microphone, playout and screen listing functions, while
// declaring devices replaces the lists. A preview opens its camera on the caller's thread, then a
// periodic worker fetches pictures, renders them into the window and passes them to the frame
// callback.
void CopyText(const char* text, char* out, uint32_t size) {
  if (!out || size == 0) return;
  // strncpy writes no terminator when the text fills the space, so the last byte is set
  // separately: "camera" in a 4-byte buffer becomes "cam".
  std::strncpy(out, text, size - 1);
  out[size - 1] = '\0';
}

// The declared lists; read by every enumeration and open.
struct Registry {
  std::mutex mu;
  // Runs while R() is still initialising its static, so DefaultVirtualDevices must not call R() or
  // Snapshot().
  rtc::device::VirtualDeviceList lists = rtc::device::DefaultVirtualDevices();
};

// Allocated once and never deleted, so threads still running at process exit can keep using it.
// P() and F() follow the same pattern.
Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

// Returns a copy made under the lock, so callers can walk the lists while another thread declares
// new ones.
rtc::device::VirtualDeviceList Snapshot() {
  auto& r = R();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.lists;
}

// Cameras are listed afresh on every request: one plugged in or out shows at once.
class CameraList : public rtc::VideoDeviceInfo {
 public:
  uint32_t NumberOfDevices() override { return static_cast<uint32_t>(ListCameras().size()); }
  int GetDeviceName(uint32_t index, char* name, uint32_t name_size, char* unique_id, uint32_t unique_id_size,
                    char* product_id, uint32_t product_id_size) override {
    const auto cameras = ListCameras();
    // The list may have shrunk since the caller asked for the count, so the index is checked
    // against this fresh one. On failure the outputs are blanked rather than left with old text.
    if (index >= cameras.size()) {
      CopyText("", name, name_size);
      CopyText("", unique_id, unique_id_size);
      CopyText("", product_id, product_id_size);
      return rtc::kRtcErrorInvalidArgument;
    }
    CopyText(cameras[index].name.c_str(), name, name_size);
    CopyText(cameras[index].id.c_str(), unique_id, unique_id_size);
    CopyText(cameras[index].product.c_str(), product_id, product_id_size);
    return rtc::kRtcOk;
  }
};

class AudioList : public rtc::AudioDeviceInfo {
 public:
  int RecordingDevices(std::vector<rtc::AudioDeviceRecord>* devices) override {
    return Append(ListMicrophones(), devices);
  }
  int PlayoutDevices(std::vector<rtc::AudioDeviceRecord>* devices) override {
    return Append(ListPlayouts(), devices);
  }

 private:
  // Adds to the caller's vector without clearing it; entries already there stay in front.
  static int Append(const std::vector<AudioDevice>& list, std::vector<rtc::AudioDeviceRecord>* devices) {
    if (!devices) return rtc::kRtcErrorInvalidArgument;
    for (const auto& d : list) devices->push_back(d.record);
    return rtc::kRtcOk;
  }
};

// Camera previews by device text.
struct Preview {
  PeriodicWorker worker;
  void* window = nullptr;  // held while the preview runs
  void Stop() {
    // The worker goes first because its ticks render into the window that is released next.
    worker.Stop();
    ReleaseRenderWindow(window);
  }
};

// Holds at most one preview per device id. A preview whose camera was refused or lost also stays
// here, with its window held, until it is stopped or replaced.
struct Previews {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Preview>> running;
};

Previews& P() {
  static Previews* p = new Previews;
  return *p;
}

struct PlayoutFile {
  std::mutex mu;
  WavWriter wav;
  uint64_t samples = 0;
};

PlayoutFile& F() {
  static PlayoutFile* f = new PlayoutFile;
  return *f;
}

}  // namespace

// The index is a position in the declared screen list, so declaring new devices can change the
// answer.
bool IsScreen(uint64_t screen_index) {
  auto& r = R();
  std::lock_guard<std::mutex> lock(r.mu);
  return screen_index < r.lists.screens.size();
}

std::vector<rtc::AudioDeviceRecord> VirtualMicrophones() { return Snapshot().microphones; }
std::vector<rtc::AudioDeviceRecord> VirtualPlayouts() { return Snapshot().playouts; }

void VirtualScreens(std::vector<rtc::DesktopDeviceInfo::DeviceName>* out) {
  auto& r = R();
  std::lock_guard<std::mutex> lock(r.mu);
  out->insert(out->end(), r.lists.screens.begin(), r.lists.screens.end());
}

uint32_t CameraMark(int position) { return rtc::device::kCameraMarkBase + static_cast<uint32_t>(position); }
uint32_t ScreenMark(uint64_t position) {
  return rtc::device::kScreenMarkBase + static_cast<uint32_t>(position);
}

void DrawIdentityMark(uint8_t* i420, int w, int h, uint32_t mark) {
  const int block = std::max(2, w / 32);
  for (int bit = 0; bit < 8; ++bit) {
    const uint8_t val = (mark >> bit) & 1 ? 235 : 16;
    for (int row = block; row < std::min(h, 2 * block); ++row) {
      for (int col = bit * block; col < std::min(w, (bit + 1) * block); ++col) {
        i420[static_cast<size_t>(row) * w + col] = val;
      }
    }
  }
}

void NullPlayout(const int16_t* pcm, int samples) {
  auto& f = F();
  // Shared with SetNullPlayoutFile, so the file cannot be closed or swapped in the middle of a
  // write.
  std::lock_guard<std::mutex> lock(f.mu);
  f.samples += static_cast<uint64_t>(samples);
  if (f.wav.is_open()) f.wav.Write(pcm, samples);
}

// Writes a 440 Hz sine. The caller advances position by the samples already produced, which makes
// consecutive blocks join without a click.
void ToneBlock(uint64_t position, int16_t* out, int samples) {
  const double step = 2.0 * M_PI * 440.0 / kMicrophoneRate;
  for (int i = 0; i < samples; ++i) {
    // kMicrophoneRate samples hold exactly 440 periods, so wrapping there keeps the phase
    // continuous and the sine's argument small however large position grows. The peak of 8000 fits
    // easily in 16 bits.
    out[i] =
        static_cast<int16_t>(8000.0 * std::sin(step * static_cast<double>((position + i) % kMicrophoneRate)));
  }
}

}  // namespace nodrix

namespace rtc {

std::unique_ptr<VideoDeviceInfo> VideoDeviceInfo::CreateDeviceInfo() {
  return std::make_unique<nodrix::CameraList>();
}

std::unique_ptr<AudioDeviceInfo> AudioDeviceInfo::CreateDeviceInfo() {
  return std::make_unique<nodrix::AudioList>();
}

int DesktopDeviceInfo::DesktopDevices(std::vector<DeviceName>* devices) {
  if (!devices) return kRtcErrorInvalidArgument;
  nodrix::ListScreens(devices);  // the X11 monitors first, then the virtual screens
  return kRtcOk;
}

namespace device {

int StartCameraPreview(const std::string& device_id, void* window, PreviewFrameCallback on_frame,
                       VideoResolution resolution, CameraOpenCallback on_resolution) {
  int w = resolution.width > 0 ? resolution.width : 640;
  int h = resolution.height > 0 ? resolution.height : 480;
  // Sizes are rounded down to even numbers for the halved chroma planes, then bounded: a width of
  // 641 becomes 640, 5 becomes 16 and 5000 becomes 3840.
  w = std::min(3840, std::max(16, w & ~1));
  h = std::min(2160, std::max(16, h & ~1));
  int code = kRtcOk;
  std::string name, error;
  std::shared_ptr<nodrix::PictureSource> source =
      nodrix::OpenCamera(device_id, w, h, nodrix::kCameraFps, &code, &name, &error);
  const bool known = source != nullptr;
  NLOG(kInfo, nullptr,
       "camera preview " << (known ? "start" : "refused, " + error) << ", device:" << device_id
                         << " size:" << w << "x" << h);
  auto preview = std::make_shared<nodrix::Preview>();
  preview->window = window;
  // Taken before the worker starts, since its ticks draw into this window.
  nodrix::HoldRenderWindow(window);
  // The worker's function captures this by value and so shares ownership. Each tick reuses the
  // buffer, so a frame callback must copy pixels it wants to keep.
  auto buffer = std::make_shared<std::vector<uint8_t>>(nodrix::I420Size(w, h));
  // The open result comes from the preview's own thread, like its frames.
  preview->worker.Start(1000000 / nodrix::kCameraFps, [=](uint64_t n) {
    // Tick 0 only reports the open result. When the camera was refused, source is null, so the
    // false returned here must keep later ticks from reaching Next.
    if (n == 0) {
      if (on_resolution) on_resolution(known ? kRtcOk : code, device_id, VideoResolution{w, h});
      return known;
    }
    int64_t timestamp = 0;
    std::string reason;
    // Tick 0 carried no picture, so tick 1 asks the source for picture 0.
    const auto got = source->Next(n - 1, buffer->data(), &timestamp, &reason);
    if (got == nodrix::PictureSource::kNone) return true;
    if (got == nodrix::PictureSource::kLost) {
      NLOG(kWarning, nullptr, "camera preview ended, device:" << device_id << " lost: " << reason);
      // A second use of the open callback: after an earlier success, the lost camera is reported
      // with a size of 0x0.
      if (on_resolution) on_resolution(kRtcErrorDeviceLost, device_id, VideoResolution{0, 0});
      return false;
    }
    VideoFrame frame;
    frame.format = kPixelI420;
    frame.width = w;
    frame.height = h;
    frame.timestamp = timestamp;
    frame.data = buffer->data();
    frame.length = static_cast<int>(buffer->size());
    RemoteRenderParam param;
    param.width = w;
    param.height = h;
    nodrix::RenderIntoWindow(window, 0, true, buffer->data(), w, h, param);
    if (on_frame) on_frame(device_id, frame);
    return true;
  });
  // The map entry is swapped under the lock, but the old preview is stopped after it is released,
  // because a callback of that preview may itself need the lock. For a device without an entry,
  // the new slot is empty and old stays null.
  std::shared_ptr<nodrix::Preview> old;
  {
    auto& p = nodrix::P();
    std::lock_guard<std::mutex> lock(p.mu);
    auto& slot = p.running[device_id];
    old = std::move(slot);
    slot = preview;
  }
  if (old) old->Stop();  // a second start of the same camera replaces the first
  return known ? kRtcOk : kRtcErrorInvalidArgument;
}

int StopCameraPreview(const std::string& device_id) {
  std::shared_ptr<nodrix::Preview> preview;
  {
    auto& p = nodrix::P();
    std::lock_guard<std::mutex> lock(p.mu);
    auto it = p.running.find(device_id);
    if (it == p.running.end()) return kRtcErrorInvalidArgument;
    preview = it->second;
    // Removed before it is stopped, so a concurrent second stop finds nothing and returns an
    // invalid argument error.
    p.running.erase(it);
  }
  // Outside the lock: a frame callback running now may itself start or stop previews.
  preview->Stop();
  NLOG(kInfo, nullptr, "camera preview stopped, device:" << device_id);
  return kRtcOk;
}

// Replaces all four lists at once instead of merging. To add one device, start from
// CurrentVirtualDevices and pass the extended copy back.
void DeclareVirtualDevices(const VirtualDeviceList& devices) {
  auto& r = nodrix::R();
  std::lock_guard<std::mutex> lock(r.mu);
  r.lists = devices;
  NLOG(kInfo, nullptr,
       "virtual devices declared: " << devices.cameras.size() << " cameras, " << devices.screens.size()
                                    << " screens, " << devices.microphones.size() << " microphones, "
                                    << devices.playouts.size() << " playout devices");
}

VirtualDeviceList DefaultVirtualDevices() {
  VirtualDeviceList lists;
  lists.cameras.push_back({nodrix::kCameraName, nodrix::kCameraId});
  lists.screens.push_back({0, nodrix::kDesktopName, true});
  lists.microphones.push_back({0, nodrix::kMicrophoneName, nodrix::kMicrophoneId});
  lists.playouts.push_back({0, nodrix::kPlayoutName, nodrix::kPlayoutId});
  return lists;
}

VirtualDeviceList CurrentVirtualDevices() { return nodrix::Snapshot(); }

int SetNullPlayoutFile(const std::string& path) {
  auto& f = nodrix::F();
  std::lock_guard<std::mutex> lock(f.mu);
  // The previous file is closed first in every case, so an empty path simply ends the recording,
  // and a failed open does not resume the old file.
  f.wav.Close();
  if (path.empty()) return kRtcOk;
  if (!f.wav.Open(path, nodrix::kOpusRate, nodrix::kPlayoutChannels)) {
    NLOG(kError, nullptr, "null playout cannot write " << path);
    return kRtcErrorIo;
  }
  return kRtcOk;
}

}  // namespace device
}  // namespace rtc
