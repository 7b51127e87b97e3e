#pragma once
// The media side of a connection: encoders of the sent tracks, delivery and decoding of the
// received ones, render bindings, virtual capture devices, playout and per-track statistics.
//
// Threads: sending runs on the caller's thread (or a capture device's thread); received frames
// are handed to Receiver::OnReceivedFrame on the connection's callback thread (its receive
// thread); video is decoded on decoding threads, one per received stream, which call
// Receiver::OnDecodedFrame (a stream's thread ends when the stream stops coming), and audio is played
// by the session audio's own thread.
// No lock of the session or the connection is held while the receiver or observer is called.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/peer_connection_interface.h"
#include "media_packet.h"
#include "receive_buffer_pool.h"
#include "screens.h"
#include "session_audio.h"

namespace nodrix {

class PeriodicWorker;
class VideoEncoder;
class VideoDecoder;
class AudioEncoder;

// What the media side needs of its connection.
class MediaTransport {
 public:
  virtual ~MediaTransport() = default;
  // 0 when ssrc is a local track that may send now (kind set to 0 audio or 1 video), else the
  // reason: kRtcErrorInvalidArgument (no such track), kRtcErrorInvalidState (not sending:
  // inactive, muted or not connected), kRtcErrorClosed.
  virtual int CheckSendable(uint32_t ssrc, int* kind) = 0;
  // Queues one whole media frame; 0, or kRtcErrorBufferFull when the link is backed up and the
  // frame was dropped.
  virtual int SendMediaFrame(MediaHeader header, const uint8_t* data, size_t size) = 0;
  virtual void SendKeyFrameRequest(uint32_t ssrc) = 0;
  // Local audio tracks that may send now.
  virtual std::vector<uint32_t> SendableAudioSsrcs() = 0;
  // The video codec this side sends with (rtc::VideoCodecType), from its configuration.
  virtual int VideoSendCodec() = 0;
  // Runs fn on the connection's callback thread.
  virtual void PostCallback(std::function<void()> fn) = 0;
};

// A received frame's bytes, followed by kDecoderPadding zero bytes. The receiver's way and the
// decoder's way share them; the buffer goes back to the pool when the last of them is done.
using ReceivedBytes = std::shared_ptr<const std::string>;

// One received media frame on its way to the receiver and the decoder.
struct ReceivedMedia {
  MediaHeader header;
  ReceivedBytes bytes;
  size_t size = 0;  // the frame's bytes, without the padding
  int64_t arrival_ms = 0;
  int64_t due_ms = 0;       // when it may be decoded (steady ms; see PicturePacer)
  bool after_drop = false;  // a frame of the same track was lost or dropped before this one
};

class MediaSession : public std::enable_shared_from_this<MediaSession> {
 public:
  MediaSession(MediaTransport* transport, rtc::PeerConnectionObserver* observer, rtc::Receiver* receiver,
               int log_severity);
  ~MediaSession();
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;

  // Ends the decoding threads and every capture device; no callback comes after this returns
  // (when called from one of those threads, none after its current callback).
  void Stop();

  // --- sending, on the caller's thread ---
  int SendVideoFrame(const rtc::VideoFrame& frame, uint32_t ssrc);
  int SendEncodedPacket(uint32_t ssrc, const rtc::EncodedFrame& frame);
  int SendAudioFrame(const rtc::PcmFrame& frame, uint32_t ssrc);
  int SetVideoEncodeConfig(uint32_t ssrc, const rtc::VideoEncodeConfig& config);
  // The encoder configuration recorded for ssrc; false when none was set.
  bool GetVideoEncodeConfig(uint32_t ssrc, rtc::VideoEncodeConfig* out);
  // The far end asked for a key frame of ssrc: the next encoded frame of it is one.
  void RequestKeyFrame(uint32_t ssrc);
  // The encoder's target bitrate of a sent video track (kbit/s), over its encoder configuration;
  // 0 or less goes back to the configuration.
  void SetTrackBitrate(uint32_t ssrc, int kbps);
  // The send-side estimate's share for a sent video track (kbit/s): its encoder's target is the
  // lower of this and its configured target. 0 lifts it.
  void SetEstimatedBitrate(uint32_t ssrc, int kbps);
  // The configured target of each video track that has sent (kbit/s), by ssrc.
  std::map<uint32_t, int> ConfiguredVideoBitrates();

  // --- receiving ---
  // An empty buffer for a received frame of `bytes` (a pooled one when there is one).
  std::string TakeReceiveBuffer(size_t bytes);
  // A whole received frame (any thread): into the inbox, and a video frame to its decoding lane.
  // after_loss: frames of the track were lost before it, so the decoder waits for a key frame.
  void QueueReceived(const MediaHeader& header, std::string&& bytes, int64_t now_ms, bool after_loss);
  // Hands the inbox to the receiver and the decoder; callback thread, no lock held.
  void DeliverReceived();
  // While the connection waits for repairs of the stream ssrc: its pictures are held to their
  // sender's pace behind picture_delay_ms (0: none), and it asks for a key frame at most once per
  // key_request_gap_ms. Each stream has its own; one not set has none and kBaseKeyRequestGapMs.
  // Any thread.
  void SetReceiveWait(uint32_t ssrc, int64_t picture_delay_ms, int64_t key_request_gap_ms);
  static constexpr int64_t kBaseKeyRequestGapMs = 300;

  // --- rendering ---
  int SetRenderWindow(uint32_t ssrc, void* window, bool local);
  int SetRenderParam(uint32_t ssrc, const rtc::RemoteRenderParam& param);

  // --- devices ---
  int StartPlayout(const std::string& device, rtc::DeviceOpenCallback done);
  int StartRecording(const std::string& device, rtc::DeviceOpenCallback done);
  int StartCamera(uint32_t ssrc, const std::string& device_id, rtc::CameraOpenCallback done);
  int StartDesktopCapture(uint32_t ssrc, uint64_t screen_index);

  // --- statistics ---
  // Fills the media fields of a track's record (send side when local); rates are measured since
  // the previous call for that track.
  void FillStats(uint32_t ssrc, bool local, rtc::TrackStatsRecord* record);

 private:
  struct VideoSender;
  struct AudioSender;
  struct DecoderState;
  struct DecodeLane;
  struct Counters;

  std::shared_ptr<VideoSender> GetVideoSender(uint32_t ssrc);
  int EncodeAndSend(VideoSender& sender, uint32_t ssrc, const uint8_t* i420, int width, int height,
                    int64_t timestamp_ms);
  int SendAudio(const int16_t* pcm, int rate, int channels, int samples, int64_t timestamp_ms, uint32_t ssrc);
  int Refuse(uint32_t ssrc, int code, const char* what);
  void CountSent(uint32_t ssrc, size_t bytes, bool key, int width, int height, const char* encoder);
  void CountReceived(const ReceivedMedia& m);
  void RenderLocal(uint32_t ssrc, const uint8_t* i420, int width, int height);
  void StartCapture(uint32_t ssrc, int width, int height, int fps, int style, uint32_t mark);
  // Sends source's pictures under ssrc at fps; on_lost runs once, on the capture's thread, when
  // its device goes away.
  void StartCapture(uint32_t ssrc, int width, int height, int fps, std::shared_ptr<PictureSource> source,
                    std::function<void(const std::string& reason)> on_lost);
  // Sends the source's pictures on ssrc at fps until the source ends or another capture replaces it.
  void StartSourceCapture(uint32_t ssrc, int fps, FrameSource source);
  // Queues m on its stream's lane, making the lane (and its thread) when there is none.
  void QueueForDecoding(ReceivedMedia&& m);
  // Joins and forgets the lanes whose thread has ended.
  void ReapEndedLanes();
  void DecodeLoop(DecodeLane& lane);
  void Decode(ReceivedMedia& m, std::unique_ptr<DecoderState>& state);
  void AskKeyFrame(uint32_t ssrc, int64_t now_ms, DecoderState* state);
  bool stopping() const { return stopping_.load(); }

  MediaTransport* const transport_;
  rtc::PeerConnectionObserver* const observer_;
  rtc::Receiver* const receiver_;
  const int severity_;
  std::atomic<bool> stopping_{false};
  struct ReceiveWait {
    int64_t picture_delay_ms = 0, key_request_gap_ms = kBaseKeyRequestGapMs;
  };
  ReceiveWait ReceiveWaitOf(uint32_t ssrc) const;
  mutable std::mutex receive_wait_mu_;
  std::map<uint32_t, ReceiveWait> receive_waits_;  // by ssrc; only those that differ from none

  // senders
  std::mutex senders_mu_;
  std::map<uint32_t, std::shared_ptr<VideoSender>> video_senders_;
  std::map<uint32_t, std::shared_ptr<AudioSender>> audio_senders_;
  std::map<uint32_t, rtc::VideoEncodeConfig> encode_configs_;
  std::map<uint32_t, int> track_bitrates_;      // SetTrackBitrate, kbit/s
  std::map<uint32_t, int> estimated_bitrates_;  // SetEstimatedBitrate, kbit/s
  std::map<uint32_t, int> refusals_;            // last refusal logged per ssrc

  // received frames: inbox (GStreamer's threads), buffer pool and decode queue
  std::mutex inbox_mu_;
  std::vector<ReceivedMedia> inbox_;
  std::vector<ReceivedMedia> batch_;
  // The pool has a lock of its own: a frame's buffer goes back to it from whichever thread lets go
  // of the frame last, also while that thread holds a lane's or the inbox's lock.
  struct SharedPool {
    std::mutex mu;
    ReceiveBufferPool buffers;
  };
  const std::shared_ptr<SharedPool> pool_ = std::make_shared<SharedPool>();
  // A received frame's buffer while its ways use it; back into the pool after the last.
  struct PooledBytes {
    PooledBytes(std::shared_ptr<SharedPool> to, std::string&& taken)
        : pool(std::move(to)), bytes(std::move(taken)) {}
    ~PooledBytes();
    PooledBytes(const PooledBytes&) = delete;
    PooledBytes& operator=(const PooledBytes&) = delete;
    const std::shared_ptr<SharedPool> pool;
    std::string bytes;
  };
  uint8_t* spare_frame_ = nullptr;  // receive buffer the receiver did not take, reused
  size_t spare_capacity_ = 0;

  std::mutex decode_mu_;
  // The decoding lanes: one per received video stream (by ssrc).
  std::map<uint64_t, std::shared_ptr<DecodeLane>> lanes_;
  bool decode_stop_ = false;

  // rendering
  // Ends this session's holds on its render windows (at Stop).
  void ReleaseRenderWindows();
  std::mutex render_mu_;
  std::map<uint32_t, void*> remote_windows_;
  std::map<uint32_t, void*> local_windows_;
  std::map<uint32_t, rtc::RemoteRenderParam> render_params_;

  // capture devices
  std::mutex devices_mu_;
  std::map<uint32_t, std::unique_ptr<PeriodicWorker>> captures_;
  SessionAudio audio_;  // microphone and playout device

  // statistics
  std::mutex stats_mu_;
  std::map<uint32_t, std::unique_ptr<Counters>> sent_;
  std::map<uint32_t, std::unique_ptr<Counters>> received_;
};

}  // namespace nodrix
