#pragma once
// The jitter buffer of one received audio track: packets in by RTP timestamp as they arrive, one
// playout step out each time the device wants more. It holds packets long enough for the arrival
// jitter it saw over the last seconds (between Bounds::min_ms and max_ms), says which gaps to
// conceal (from the next packet's in-band FEC when that packet is here), and evens out the drift
// between the sender's clock and the device's by asking for a step played a little longer or
// shorter (the caller tells how much it made of it: Retimed).
//
// No clock of its own and no thread: arrival times are handed in, the caller's steps are its
// clock. Not thread-safe.
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace nodrix {

class AudioJitterBuffer {
 public:
  struct Bounds {
    int min_ms = 20;
    int max_ms = 150;
  };
  enum class Step {
    kSilence,  // nothing to play yet (filling, or the sender paused): play silence
    kPacket,   // decode packet
    kFec,      // conceal the missing step from packet's in-band FEC (packet: the one after it)
    kConceal,  // conceal the step (packet loss concealment)
  };
  struct Out {
    Step step = Step::kSilence;
    std::string packet;
    int samples = 0;  // 48 kHz samples per channel the step stands for
    int adjust = 0;   // samples per channel wanted more (> 0) or fewer (< 0) when playing it
  };
  struct Counts {
    uint64_t packets = 0;    // decoded
    uint64_t concealed = 0;  // steps concealed, FEC ones among them
    uint64_t fec = 0;
    uint64_t late = 0;      // packets that came after their time, dropped
    uint64_t skipped = 0;   // packets dropped to bring an overlong buffer back
    int64_t stretched = 0;  // samples added
    int64_t shrunk = 0;     // samples taken away
    uint64_t restarts = 0;  // fresh starts after a pause of the sender
  };

  static constexpr int kRate = 48000;

  AudioJitterBuffer();
  explicit AudioJitterBuffer(Bounds bounds);

  // A received packet: its RTP timestamp (48 kHz clock), how many samples it holds and when it
  // arrived (ms on any steady clock).
  void Insert(uint32_t rtp_timestamp, int samples, int64_t arrival_ms, std::string packet);
  // The next playout step.
  Out Take();
  // The step just taken was played samples longer (> 0) or shorter (< 0) than it is.
  void Retimed(int samples);

  // Arrival jitter seen over the window (ms): the spread of the packets' transit times.
  int jitter_ms() const;
  // How long the buffer holds a packet that arrives at its earliest (ms), what it aims for.
  int delay_ms() const;
  int target_ms() const;
  // Audio buffered now (ms).
  int buffered_ms() const;
  bool playing() const { return started_; }
  const Counts& counts() const { return counts_; }

 private:
  struct Packet {
    std::string bytes;
    int samples = 0;
  };
  struct Arrival {
    int64_t arrival_ms;
    double transit_ms;  // arrival time less the timestamp's time
    int64_t slack;      // samples ahead of the playout position at arrival, less adjusted_ then
    bool timed;         // slack is known (the playout had started)
  };

  int64_t Unwrap(uint32_t ts);
  void Note(int64_t ts, int64_t arrival_ms);
  void Restart();
  int Adjustment() const;
  // Lowest and highest slack of the window, in samples as of now; false without enough arrivals.
  bool SlackRange(int64_t* lo, int64_t* hi) const;
  int64_t BufferedSamples() const;

  const Bounds bounds_;
  std::map<int64_t, Packet> packets_;  // by unwrapped timestamp
  std::deque<Arrival> window_;
  bool have_ts_ = false;
  int64_t last_ts_ = 0;  // unwrapped, of the newest insert
  bool started_ = false;
  int64_t next_ts_ = 0;     // where playout stands
  int64_t held_ms_ = 0;     // filled before the start
  int64_t expanded_ = 0;    // samples concealed since the buffer ran empty
  int last_samples_ = 480;  // of the last packet played
  int64_t adjusted_ = 0;    // samples stretched less samples shrunk, all time
  int64_t grow_ = 0;        // samples to add at once: a packet came this late
  Counts counts_;
};

}  // namespace nodrix
