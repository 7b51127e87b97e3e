#pragma once
// Writes one window's received media (Annex B H.264 or H.265, optionally Opus) into a container
// through libavformat: a recording file in MPEG-TS form rotated by duration, or an RTMP (FLV) or
// RTSP push. The output opens at the first video key frame that carries its parameter sets; every
// packet is stamped relative to that key frame. No thread of its own: every call runs on the
// caller's thread, and the caller serialises Setup, Write and Close.
//
//   MediaStorager storager;
//   storager.Setup("/rec/gw1_video2_%DT%T", "ts", 2, 60);
//   storager.Write(data, size, timestamp_ms, /*is_audio=*/false, /*key_frame=*/true);
//   storager.Close();
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVStream;
struct AVPacket;

class MediaStorager {
 public:
  // Sources of time; tests replace them to run hours of media in a moment.
  struct Clock {
    std::function<int64_t()> steady_ms;   // rotation timing
    std::function<std::tm()> local_time;  // "%D" and "%T" of the names
  };

  MediaStorager();
  explicit MediaStorager(Clock clock);
  ~MediaStorager();
  MediaStorager(const MediaStorager&) = delete;
  MediaStorager& operator=(const MediaStorager&) = delete;

  // kind: 0 video only, 1 audio only, 2 video and audio. duration: seconds per file, <= 0 never
  // rotates. Opens nothing; always true.
  bool Setup(const std::string& name_pattern, const std::string& format, int32_t kind, int32_t duration);
  void Write(const uint8_t* data, int32_t size, int64_t timestamp_ms, bool is_audio, bool key_frame);
  // Ends the current output (trailer, I/O closed, context freed); harmless when nothing is open.
  void Close();

  bool opened() const { return opened_; }
  const std::string& dst_path() const { return dst_path_; }
  int32_t codec_id() const { return codec_id_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

 private:
  void WriteData(const uint8_t* data, int32_t size, int64_t timestamp_ms, bool is_audio, bool key_frame);
  bool Init(const uint8_t* data, int32_t size);
  bool MakeStreams();
  int32_t GetSpps(const uint8_t* data, int32_t size);
  std::string ExpandRecordFileName() const;
  bool CreateDirectories() const;
  void Reopen();
  void Abort();
  void FreeOutput();
  bool IsNetworkOutput() const { return format_ == "rtmp" || format_ == "rtsp"; }

  Clock clock_;
  bool opened_ = false;
  int32_t kind_ = 2;
  std::string format_;
  std::string name_pattern_;
  AVStream* video_stream_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  int32_t codec_id_ = 0;
  int32_t width_ = 1280;
  int32_t height_ = 720;
  std::vector<uint8_t> param_sets_;
  std::string dst_path_;
  int32_t video_index_ = -1;
  int32_t audio_index_ = -1;
  std::mutex mutex_;
  AVFormatContext* output_ = nullptr;
  int32_t duration_ = 0;
  int64_t open_time_ms_ = 0;
  int64_t last_pts_ = 0;
  int64_t pre_pts_ = 0;
  int64_t audio_last_pts_ = 0;
  int64_t audio_pre_pts_ = 0;
  bool write_failed_ = false;
  AVPacket* packet_ = nullptr;  // one packet, reused for every write
};
