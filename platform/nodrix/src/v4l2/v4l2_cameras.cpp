/*
 * Scans the device folder for video nodes and returns those that can capture and stream, in
 * numeric order. ListCameras opens each node through the current Io layer, asks for its
 * capabilities and closes it again, so no descriptor outlives the call. A node that fails a step
 * is skipped without ending the scan. The outcome for each path goes to Note, whose mutex-guarded
 * map is shared by all callers and limits logging to changes.
 */
#include "v4l2/v4l2_cameras.h"

#include <dirent.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "log.h"
#include "v4l2/v4l2_io.h"

namespace nodrix {
namespace v4l2 {
namespace {

// The last reason each node (or the folder) was left out for: logged when it changes, so that
// listing the cameras again and again does not repeat the same line.
std::mutex noted_mu;
std::map<std::string, std::string>& Noted() {
  // Allocated once and never freed, so it stays usable while other statics are destroyed at exit.
  // Callers must hold noted_mu.
  static auto* noted = new std::map<std::string, std::string>;
  return *noted;
}

void Note(const std::string& path, const std::string& reason) {
  std::lock_guard<std::mutex> lock(noted_mu);
  auto& noted = Noted();
  auto it = noted.find(path);
  if (it != noted.end() && it->second == reason) return;
  // Bounds the map at 256 paths; clearing it only means that some reasons may be logged once more.
  if (noted.size() >= 256 && it == noted.end()) noted.clear();
  // An empty reason is stored too: it marks the path as good, so a later failure is logged even if
  // it repeats an earlier one.
  noted[path] = reason;
  if (!reason.empty()) NLOG(kInfo, nullptr, "camera " << path << " left out: " << reason);
}

// The N of "videoN"; -1 for other names.
int NodeNumber(const char* name) {
  if (std::strncmp(name, "video", 5) != 0 || !name[5]) return -1;
  int n = 0;
  for (const char* p = name + 5; *p; ++p) {
    // Checking n before it is multiplied keeps it at or below 1000009, so the int cannot overflow.
    if (*p < '0' || *p > '9' || n > 100000) return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

std::string Text(const uint8_t* field, size_t size) {
  // The kernel's text fields have a fixed size; strnlen stops at the field's end if there is no
  // terminator.
  return std::string(reinterpret_cast<const char*>(field),
                     strnlen(reinterpret_cast<const char*>(field), size));
}

}  // namespace

std::vector<Camera> ListCameras() {
  const std::string folder = DeviceFolder();
  std::vector<std::pair<int, std::string>> nodes;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    Note(folder, std::string("folder cannot be read: ") + std::strerror(errno));
    return {};
  }
  Note(folder, "");
  while (struct dirent* e = ::readdir(dir)) {
    const int n = NodeNumber(e->d_name);
    if (n >= 0) nodes.emplace_back(n, folder + "/" + e->d_name);
  }
  ::closedir(dir);
  // Pairs compare by number first, so video2 comes before video10.
  std::sort(nodes.begin(), nodes.end());

  Io& io = CurrentIo();
  std::vector<Camera> cameras;
  for (const auto& node : nodes) {
    const std::string& path = node.second;
    const int fd = io.Open(path);
    if (fd < 0) {
      Note(path, std::strerror(-fd));
      continue;
    }
    struct v4l2_capability cap;
    std::memset(&cap, 0, sizeof cap);
    const int r = io.Ioctl(fd, VIDIOC_QUERYCAP, &cap);
    // Closed before the result is examined, so each path below leaves nothing open.
    io.Close(fd);
    if (r < 0) {
      Note(path, std::string("no capabilities: ") + std::strerror(-r));
      continue;
    }
    // The capabilities field covers the whole physical device, while device_caps covers just this
    // node. Without the distinction, a metadata node of a camera would pass as a capture node.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
      Note(path, "does not capture video with streaming I/O");
      continue;
    }
    Note(path, "");
    cameras.push_back({path, Text(cap.card, sizeof cap.card), Text(cap.driver, sizeof cap.driver),
                       Text(cap.bus_info, sizeof cap.bus_info)});
  }
  return cameras;
}

}  // namespace v4l2
}  // namespace nodrix
