#pragma once
// Which received RTP packets go on to the RTP session's streams. The far end's description names
// the sources (ssrcs) it sends from and the payload types it uses; a packet of another payload
// type, or of a source no description named, is dropped here and counted. GStreamer would give
// such a source a stream of its own, take it for one of the described streams and cut that stream
// off, and an unknown payload type stops the whole receive path.
//
// Exceptions keep far ends that name fewer sources than they send from. A section whose description
// names no source takes the first one that sends its media, and the first one that sends its repair
// payload types (retransmission, FEC) as its repair source. A far end whose sender restarts on a new
// ssrc (without a new description) has the new source take the section over: at once with a packet
// that starts a key frame (H.264, H.265), so that the picture it starts with is kept; otherwise once
// the section's sources have been quiet for kQuietMs and the new one has sent steadily to it for
// kSteadyMs. The old sources are dropped from then on, the next new repair source is taken, and the
// new source's next packet asks for a key frame (its first one may have been dropped before the
// takeover). Such packets come from the far end itself (the SRTP keys authenticate them), so a source
// that starts a key frame on a negotiated payload type is the far end's. A few packets of a stray
// source that start no key frame never take a section over while its own source sends.
//
// No GStreamer here: the receive path asks Admit for every packet, from its streaming thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace nodrix {

// What a payload type carries, as far as a key frame's start goes.
enum class KeyFrameFormat { kNone, kH264, kH265 };

// True when an RTP payload of that format starts a key frame: a parameter set or an IDR/IRAP picture
// alone, first in an aggregation packet, or as the first fragment.
bool StartsKeyFrame(KeyFrameFormat format, const uint8_t* payload, size_t size);

class RtpAdmission {
 public:
  static constexpr int64_t kQuietMs = 300;
  static constexpr int64_t kSteadyMs = 200;
  static constexpr uint32_t kSteadyPackets = 8;
  static constexpr int64_t kReportEveryMs = 10000;

  // A media section the far end sends on: its mid, the sources it named, its payload types.
  struct Section {
    std::string mid;
    std::vector<uint32_t> ssrcs;         // of its media
    std::set<int> payload_types;         // all of them, the repair ones too
    std::vector<uint32_t> repair_ssrcs;  // retransmission sources
    std::set<int> repair_payload_types;  // those sent from sources of their own (retransmission, FEC)
    std::map<int, KeyFrameFormat> key_frame_formats;  // the video payload types whose key frames we see
  };

  struct Decision {
    bool pass = true;
    const char* reason = "";         // why it was dropped
    bool took_over = false;          // the packet's source now carries `mid` in place of `replaced`
    bool at_key_frame = false;       // it took over with the start of a key frame
    bool request_key_frame = false;  // the packet's source took a section over: ask it for a key frame
    uint32_t replaced = 0;
    std::string mid;
  };

  // The sections of a new remote description. Sources taken over before stay with their section
  // while the description still has it.
  void SetSections(std::vector<Section> sections);
  // The payload (what follows the RTP header) is looked at only for a source the section does not have.
  Decision Admit(uint32_t ssrc, int payload_type, int64_t now_ms, const uint8_t* payload = nullptr,
                 size_t payload_size = 0);

  uint64_t dropped() const;
  // A line for the log about drops since the last one: the first drop at once, then at most one
  // line every kReportEveryMs. False when there is nothing to say now.
  bool TakeReport(int64_t now_ms, std::string* line);

 private:
  struct SectionState {
    Section section;
    std::set<uint32_t> sources;  // the ones that carry its media now
    std::set<uint32_t> repair;   // and its repair packets
    int64_t last_ms = -1;        // the last packet of one of the media sources
  };
  struct Candidate {
    int64_t run_start_ms = 0, last_ms = 0;
    uint32_t packets = 0;  // of the current run (no gap over kQuietMs)
  };
  bool Steady(const Candidate& c, int64_t now_ms) const;

  mutable std::mutex mu_;
  bool described_ = false;  // a remote description came (it may have no section the far end sends on)
  std::vector<SectionState> sections_;
  std::map<uint32_t, size_t> owner_;  // source -> index in sections_ (media sources)
  std::map<uint32_t, size_t> repair_owner_;
  std::set<uint32_t> retired_;           // sources a new one took over from
  std::set<uint32_t> key_frame_wanted_;  // sources that took over and have not been asked yet
  std::map<uint32_t, Candidate> candidates_;
  uint64_t dropped_ = 0, dropped_since_report_ = 0;
  uint32_t last_ssrc_ = 0;
  int last_payload_type_ = 0;
  const char* last_reason_ = "";
  int64_t last_report_ms_ = -1;
};

}  // namespace nodrix
