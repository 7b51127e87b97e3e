#pragma once
// Where a video frame's time goes between two connections of this process: a GStreamer tracer (the
// core's tracing hooks, installed before any pipeline runs) stamps every buffer push of the frame on
// its way, from the appsrc that takes the encoded frame to the depayloader that hands the whole
// frame on. RTP packets are told by their header, which SRTP leaves in the clear, so the encrypted
// packets on the sockets are followed too: a frame is its packets of one ssrc and payload type with
// one RTP timestamp, and its time at an element is when its last packet (the marker) left it. The
// encoded frame out of the appsrc and the whole frame out of the depayloader are not RTP: they are
// the frame whose packet went through the same thread just before (depayloader) or right after
// (appsrc); the payloader's packets get the frame's RTP timestamp from a probe of the connection after
// they left it, so they too belong to the packets that follow on their thread. The appsrc's buffer time is
// the pipeline's running time when the encoder queued it, so that moment is known as well.
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace benchstages {

// The stamps of one frame: where (the pushing element's factory name) and when (steady clock, us).
struct Stamp {
  std::string element;
  int64_t us = 0;
};

struct FrameStamps {
  int64_t queued_us = 0;  // the encoder queued the frame into the appsrc
  std::vector<Stamp> path;
};

class Recorder {
 public:
  static Recorder& Get() {
    static Recorder r;
    return r;
  }
  // Frames of this ssrc and payload type are recorded while on.
  void Start(uint32_t ssrc, int payload_type) {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.clear();
    ssrc_ = ssrc;
    payload_type_ = payload_type;
    on_ = true;
  }
  std::map<uint32_t, FrameStamps> Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    on_ = false;
    return std::move(frames_);
  }
  bool on() const { return on_; }

  void OnPush(GstPad* pad, GstBuffer* buffer) {
    const int64_t now = NowUs();
    GstObject* parent = GST_OBJECT_PARENT(pad);
    if (!parent || !GST_IS_ELEMENT(parent)) return;
    GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(parent));
    const char* name = factory ? GST_OBJECT_NAME(factory) : "";
    uint32_t rtp_timestamp = 0;
    bool marker = false;
    // What went through this thread last: the frame of the last packet; stamps of a frame whose
    // packets do not carry its final RTP timestamp yet (the encoded frame out of the appsrc, the
    // payloader's packets, which a probe of the connection gives the frame's own timestamp after).
    thread_local uint32_t last_frame = 0;
    thread_local bool have_last_frame = false;
    thread_local int64_t queued_us = 0;
    thread_local std::vector<Stamp> pending;
    const std::string element = name;
    if (Ours(buffer, &rtp_timestamp, &marker)) {
      const bool payloader = element.size() > 3 && element.compare(element.size() - 3, 3, "pay") == 0;
      if (payloader) {
        if (marker) pending.push_back({element, now});
        return;
      }
      last_frame = rtp_timestamp;
      have_last_frame = true;
      std::lock_guard<std::mutex> lock(mu_);
      FrameStamps& f = frames_[rtp_timestamp];
      if (!pending.empty()) {
        f.path.insert(f.path.end(), pending.begin(), pending.end());
        f.queued_us = queued_us;
        pending.clear();
      }
      if (marker) f.path.push_back({element, now});
      return;
    }
    if (element == "appsrc") {
      pending = {{element, now}};
      queued_us = QueuedUs(GST_ELEMENT(parent), buffer, now);
    } else if (have_last_frame && element.find("depay") != std::string::npos) {
      std::lock_guard<std::mutex> lock(mu_);
      auto f = frames_.find(last_frame);
      if (f != frames_.end()) f->second.path.push_back({element, now});
    }
  }

 private:
  static int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // A buffer's running time back on the steady clock (the pipeline's clock is the monotonic one).
  static int64_t QueuedUs(GstElement* element, GstBuffer* buffer, int64_t now_us) {
    GstClock* clock = gst_element_get_clock(element);
    if (!clock || !GST_BUFFER_PTS_IS_VALID(buffer)) {
      if (clock) gst_object_unref(clock);
      return now_us;
    }
    const GstClockTime clock_now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime queued = gst_element_get_base_time(element) + GST_BUFFER_PTS(buffer);
    return now_us - static_cast<int64_t>(GST_CLOCK_DIFF(queued, clock_now) / 1000);
  }

  bool Ours(GstBuffer* buffer, uint32_t* rtp_timestamp, bool* marker) {
    if (!on_) return false;
    uint8_t h[12];
    if (gst_buffer_extract(buffer, 0, h, sizeof h) != sizeof h || (h[0] >> 6) != 2) return false;
    const uint32_t ssrc = (uint32_t{h[8]} << 24) | (uint32_t{h[9]} << 16) | (uint32_t{h[10]} << 8) | h[11];
    if (ssrc != ssrc_ || (h[1] & 0x7f) != payload_type_) return false;
    *marker = (h[1] & 0x80) != 0;
    *rtp_timestamp = (uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7];
    return true;
  }

  std::mutex mu_;
  std::atomic<bool> on_{false};
  uint32_t ssrc_ = 0;
  int payload_type_ = 0;
  std::map<uint32_t, FrameStamps> frames_;  // by RTP timestamp
};

inline void OnPushPre(GObject*, GstClockTime, GstPad* pad, GstBuffer* buffer) {
  if (Recorder::Get().on()) Recorder::Get().OnPush(pad, buffer);
}

inline void OnPushListPre(GObject*, GstClockTime, GstPad* pad, GstBufferList* list) {
  if (!Recorder::Get().on()) return;
  for (guint i = 0; i < gst_buffer_list_length(list); ++i)
    Recorder::Get().OnPush(pad, gst_buffer_list_get(list, i));
}

struct Tracer {
  GstTracer parent;
};
struct TracerClass {
  GstTracerClass parent_class;
};

inline GType TracerType() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(TracerClass);
    info.instance_size = sizeof(Tracer);
    return g_type_register_static(GST_TYPE_TRACER, "BenchStageTracer", &info, GTypeFlags(0));
  }();
  return type;
}

// Once, before any pipeline runs; the hooks do nothing until Recorder::Start.
inline void Install() {
  static const bool installed = [] {
    gst_init(nullptr, nullptr);
    auto* tracer = GST_TRACER(g_object_new(TracerType(), nullptr));
    gst_object_ref_sink(tracer);
    gst_tracing_register_hook(tracer, "pad-push-pre", G_CALLBACK(OnPushPre));
    gst_tracing_register_hook(tracer, "pad-push-list-pre", G_CALLBACK(OnPushListPre));
    return true;  // the hooks hold the tracer for the rest of the process
  }();
  (void)installed;
}

}  // namespace benchstages
