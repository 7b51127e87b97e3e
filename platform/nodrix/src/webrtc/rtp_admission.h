#pragma once
// Which received RTP packets go on to the RTP session's streams. The far end's description names
// the sources (ssrcs) it sends from and the payload types it uses; a packet of another payload
// type, or of a source no description named, is dropped here and counted. GStreamer would give
// such a source a stream of its own (a jitter buffer, a receive chain, a decoder), take it for one of
// the described streams and cut that stream off, and an unknown payload type stops the whole receive
// path.
//
// Exceptions keep far ends that name fewer sources than they send from. A section whose description
// names no source takes the first one that sends its media, and the first one that sends its repair
// payload types (retransmission, FEC) as its repair source. A far end whose sender restarts on a new
// ssrc (without a new description) has the new source take the section over, but only once the
// section's own sources have been quiet for kQuietMs: a source that sends is never replaced by another.
// The new one takes over with a whole key frame it sent (H.264: SPS, PPS and the IDR picture up to the
// packet with the marker bit, H.265 likewise with its VPS; in sequence, no packet missing), held here
// with what followed it and handed back to go on first, so that the picture it restarts with is kept;
// or, without one, once it has sent steadily to the section for kSteadyMs. Takeovers of a section are
// kTakeoverEveryMs apart at least. The old sources are dropped from then on, the next new repair
// source is taken, and the new source's next packet asks for a key frame.
//
// Sources that may yet take a section over are tracked in a table of kMaxCandidates (the one heard
// from longest ago makes way, one that holds a whole key frame last), and what they have held is bounded
// (kMaxHeldPackets each, kMaxHeldBytes in all): a far end that sends the starts of key frames from ever new
// sources costs a bounded table and nothing downstream.
//
// No GStreamer here: the receive path asks AdmitByHeader for every packet, from its streaming thread, and
// Admit, with the packet's payload, only for the packets of a source that may yet take a section over.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// The parts of a key frame an RTP payload of that format carries (whole units, aggregated ones, a
// first fragment), as bits: kKeyPicture, kSequenceParameters, kPictureParameters, kVideoParameters.
enum KeyFramePart : unsigned {
  kKeyPicture = 1,
  kSequenceParameters = 2,
  kPictureParameters = 4,
  kVideoParameters = 8,  // H.265 only
};
unsigned KeyFrameParts(KeyFrameFormat format, const uint8_t* payload, size_t size);
// The parts a decoder needs to start from a key frame of that format.
unsigned WholeKeyFrame(KeyFrameFormat format);

class RtpAdmission {
 public:
  static constexpr int64_t kQuietMs = 300;
  static constexpr int64_t kSteadyMs = 200;
  static constexpr uint32_t kSteadyPackets = 8;
  static constexpr int64_t kReportEveryMs = 10000;
  static constexpr int64_t kTakeoverEveryMs = 1000;
  static constexpr size_t kMaxCandidates = 64;
  static constexpr size_t kMaxHeldPackets = 512;
  static constexpr size_t kMaxHeldBytes = 4 << 20;

  // A received packet the caller let admission keep (its handle owns it): held while its source has
  // not taken a section over, then handed back in order to go on. Letting go of the handle frees it.
  using HeldPacket = std::shared_ptr<void>;
  using Keep = std::function<HeldPacket()>;

  // What admission looks at in a received RTP packet.
  struct Packet {
    uint32_t ssrc = 0;
    int payload_type = 0;
    uint16_t sequence = 0;
    bool marker = false;
    const uint8_t* payload = nullptr;  // what follows the RTP header, without padding
    size_t payload_size = 0;
    size_t size = 0;  // all of it, as held
  };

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
    bool pass = true;                 // the packet goes on (after `release`)
    bool held = false;                // kept here (keep() was called): it may go on later
    std::vector<HeldPacket> release;  // held packets that go on now, in order, before this one
    const char* reason = "";          // why it was dropped
    bool took_over = false;           // the packet's source now carries `mid` in place of `replaced`
    bool at_key_frame = false;        // it took over with a whole key frame (in `release`)
    bool request_key_frame = false;   // the packet's source took a section over: ask it for a key frame
    uint32_t replaced = 0;
    std::string mid;
  };

  // The sections of a new remote description. Sources taken over before stay with their section
  // while the description still has it.
  void SetSections(std::vector<Section> sections);
  // A packet judged by its header alone (its payload is not read): true when that decided it, with the
  // decision in d; false, with nothing changed, for a packet of a source that may yet take a section
  // over, which Admit judges with its payload.
  bool AdmitByHeader(const Packet& header, int64_t now_ms, Decision* d);
  // The payload is looked at only for a source the section does not have; keep, when given, is called
  // for a packet of such a source that is part of a key frame, or follows one, to hold it.
  Decision Admit(const Packet& packet, int64_t now_ms, const Keep& keep = {});
  Decision Admit(uint32_t ssrc, int payload_type, int64_t now_ms) {
    Packet p;
    p.ssrc = ssrc;
    p.payload_type = payload_type;
    return Admit(p, now_ms);
  }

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
    int64_t takeover_ms = -1;    // the last takeover
  };
  struct Candidate {
    int64_t run_start_ms = 0, last_ms = 0;
    uint32_t packets = 0;  // of the current run (no gap over kQuietMs)
    int payload_type = 0;
    // A key frame it sends, from its first packet on, and once whole what follows it.
    std::vector<HeldPacket> held;
    size_t held_bytes = 0;
    uint16_t next_sequence = 0;
    unsigned parts = 0;  // KeyFramePart bits seen so far
    bool whole = false;
  };
  // With mu_ held. True when the header decided the packet (into d).
  bool DecideByHeader(const Packet& packet, int64_t now_ms, Decision* d);
  // With mu_ held: a packet of a source no section has, which the header did not decide.
  Decision AdmitStranger(const Packet& packet, int64_t now_ms, const Keep& keep);
  void Drop(const Packet& packet, const char* reason, Decision* d);
  bool Steady(const Candidate& c, int64_t now_ms) const;
  // Holds the packet when it belongs to a key frame of c's (or follows a whole one); true when held.
  bool Hold(Candidate& c, const Packet& packet, KeyFrameFormat format, const Keep& keep);
  void LetGo(uint32_t ssrc, Candidate& c);  // what c held is dropped
  void Dropped(uint32_t ssrc, int payload_type, const char* reason, uint64_t count);

  mutable std::mutex mu_;
  bool described_ = false;  // a remote description came (it may have no section the far end sends on)
  std::vector<SectionState> sections_;
  std::map<uint32_t, size_t> owner_;  // source -> index in sections_ (media sources)
  std::map<uint32_t, size_t> repair_owner_;
  std::set<uint32_t> retired_;           // sources a new one took over from
  std::set<uint32_t> key_frame_wanted_;  // sources that took over and have not been asked yet
  std::map<uint32_t, Candidate> candidates_;
  size_t held_bytes_ = 0;  // by all candidates
  uint64_t dropped_ = 0, dropped_since_report_ = 0;
  uint32_t last_ssrc_ = 0;
  int last_payload_type_ = 0;
  const char* last_reason_ = "";
  int64_t last_report_ms_ = -1;
};

}  // namespace nodrix
