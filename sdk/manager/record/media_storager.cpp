// Recording and push of one window's received media through libavformat.
#include "manager/record/media_storager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "common/clock_helpers.h"
#include "common/hevc_sps_parser.h"
#include "common/sdk_logger.h"
#include "common/text_helpers.h"

namespace {

// Muxes encoded packets into one file or network output at a time. Setup only stores settings; a
// video key frame makes WriteData call Init, which chooses path and codec, creates the streams and
// writes the header, and packets before that are dropped. Packet times count from the frame that
// opened the output and are kept rising. With a duration set, a key frame after its end or after a
// failed write starts a new output. mutex_ guards the output context, but opened_ and the time
// members are also used outside it, so calls to Write must not overlap.
constexpr int32_t kAvCodecH264 = 27;
// MakeStreams casts these numbers to AVCodecID, so they have to agree with the FFmpeg headers in
// use.
constexpr int32_t kAvCodecH265 = 173;
// Marks a frame without a four-byte start code. Init then accepts missing parameter sets, and
// MakeStreams sets no extradata.
constexpr int32_t kCodecNoStartCode = 226;
constexpr size_t kMaxPathLength = 511;

std::string AvError(int err, size_t buffer_size) {
  char text[100] = {0};
  av_strerror(err, text, buffer_size < sizeof(text) ? buffer_size : sizeof(text));
  return text;
}

// Any failure of stat counts as "not there", including a denied directory or a dangling link.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// localtime_r fills a local struct, whereas localtime would share one static buffer between
// threads.
std::tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

// An Annex B start code: where it begins, and the position just after it; both -1 when there is none.
struct StartCode {
  int32_t begin = -1;
  int32_t end = -1;
};

// The first four-byte start code (00 00 00 01) at positions p .. size - 4.
StartCode FindLongStartCode(const uint8_t* data, int32_t size, int32_t p) {
  if (p < 0) return {};
  for (int32_t i = p; i + 4 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) return {i, i + 4};
  }
  return {};
}

// The first start code of either length (00 00 01 or 00 00 00 01) at or after p.
StartCode FindStartCode(const uint8_t* data, int32_t size, int32_t p) {
  if (p < 0) return {};
  for (int32_t i = p; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // Takes in the extra zero of a four-byte code, but does not look before p. For 00 00 00 01
      // at p = 10 the match is at i = 11, giving begin 10 and end 14.
      const int32_t begin = (i > p && data[i - 1] == 0) ? i - 1 : i;
      return {begin, i + 3};
    }
  }
  return {};
}

}  // namespace

MediaStorager::MediaStorager() : MediaStorager(Clock{}) {}

// Either clock function may be left empty and gets the system one. The packet is allocated once
// and reused for every write.
MediaStorager::MediaStorager(Clock clock) : clock_(std::move(clock)) {
  if (!clock_.steady_ms) clock_.steady_ms = [] { return GetSteadyTimeMs(); };
  if (!clock_.local_time) clock_.local_time = &LocalTimeNow;
  packet_ = av_packet_alloc();
}

// Close comes first so that an output still open gets its trailer.
MediaStorager::~MediaStorager() {
  Close();
  av_packet_free(&packet_);
}

// Opens nothing: a bad path or format shows only at the first key frame. An output still open is
// not ended here, so Close has to come before a second Setup.
bool MediaStorager::Setup(const std::string& name_pattern, const std::string& format, int32_t kind,
                          int32_t duration) {
  opened_ = false;
  name_pattern_ = name_pattern;
  format_ = format;
  kind_ = kind;
  duration_ = duration;
  // Applies to FFmpeg's logging in the whole process, not just to this object.
  av_log_set_level(AV_LOG_INFO);
  return true;
}

void MediaStorager::Write(const uint8_t* data, int32_t size, int64_t timestamp_ms, bool is_audio,
                          bool key_frame) {
  WriteData(data, size, timestamp_ms, is_audio, key_frame);
}

// Replaces the first %D and the first %T. At 07:08:09 "cam_%T" with format "ts" gives
// "cam_07-08-09.ts", or "cam_07-08-09_1.ts" if that exists. Other formats add no extension, so the
// pattern must bring its own.
std::string MediaStorager::ExpandRecordFileName() const {
  std::string name = name_pattern_;
  if (name.find("%D") != std::string::npos) {
    const std::tm tm = clock_.local_time();
    char date[48];
    snprintf(date, sizeof(date), "%d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    ReplaceFirst(name, "%D", date);
  }
  if (name.find("%T") != std::string::npos) {
    const std::tm tm = clock_.local_time();
    char time_text[48];
    snprintf(time_text, sizeof(time_text), "%02d-%02d-%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    ReplaceFirst(name, "%T", time_text);
  }
  const std::string extension = format_ == "ts" ? ".ts" : "";
  // A network address is not a path, so testing for an existing file would mean nothing.
  if (IsNetworkOutput()) return name + extension;
  // A file that exists already is never overwritten: the new one gets "_1", "_2", ...
  std::string candidate = name + extension;
  for (int n = 1; PathExists(candidate); ++n) candidate = name + "_" + std::to_string(n) + extension;
  return candidate;
}

bool MediaStorager::CreateDirectories() const {
  if (dst_path_.size() > kMaxPathLength) return false;
  // Creates each parent in turn and leaves the part after the last slash, the file itself.
  // "/rec/a/b.ts" gives "/rec" and "/rec/a"; starting at 1 skips the root slash.
  for (size_t pos = dst_path_.find('/', 1); pos != std::string::npos; pos = dst_path_.find('/', pos + 1)) {
    const std::string dir = dst_path_.substr(0, pos);
    if (PathExists(dir)) continue;
    // A failed mkdir still counts as success if the directory is there by now, as when another
    // thread or process made it in between. One more attempt follows before giving up.
    if (::mkdir(dir.c_str(), 0755) == 0 || PathExists(dir)) continue;
    if (::mkdir(dir.c_str(), 0755) != 0 && !PathExists(dir)) {
      printf("mkdir error : %s, error:%d\n", dst_path_.c_str(), errno);
      return false;
    }
  }
  return true;
}

// Units are found by order, not by type, so the parameter sets must come first with nothing else
// among them. In H.264, with a 10-byte SPS and a 4-byte PPS behind four-byte codes, s is 4, q is
// 18, k is 26, and the first 22 bytes become param_sets_. Returns 1, or -1 when a unit is missing.
int32_t MediaStorager::GetSpps(const uint8_t* data, int32_t size) {
  // The frame's first unit (the VPS of H.265, the SPS of H.264) follows a four-byte start code, the
  // one the codec was told by; the units behind it may use either length, as encoders write them.
  const StartCode first = FindLongStartCode(data, size, 0);
  const int32_t v = codec_id_ == kAvCodecH265 ? first.end : 0;
  const StartCode sps = codec_id_ == kAvCodecH265 ? FindStartCode(data, size, v) : first;
  const int32_t s = sps.end;
  if (s <= 0 || s < v) {
    KELO_LOG(kLogError, "[MediaStorager::Init] sps_index:" << s << ",vps_index:" << v);
    return -1;
  }
  const StartCode pps = FindStartCode(data, size, s);
  const int32_t q = pps.end;
  if (q <= 0 || q < s) {
    KELO_LOG(kLogError, "[MediaStorager::Init] pps_index:" << q << ",sps_index:" << s);
    return -1;
  }
  const StartCode key = FindStartCode(data, size, q);
  const int32_t k = key.end;
  if (k <= 0 || k < q) {
    KELO_LOG(kLogError, "[MediaStorager::Init] key_index:" << k << ",pps_index:" << q);
    return -1;
  }
  // Each unit needs at least four bytes behind its start code.
  if (size < 5 || s > size - 4 || q > size - 4 || k > size - 4) {
    KELO_LOG(kLogError, "[MediaStorager::Init] sps_index:" << s << ",pps_index:" << q << ",key_index:" << k
                                                           << ",len:" << size);
    return -1;
  }
  param_sets_.assign(data, data + key.begin);
  if (codec_id_ == kAvCodecH265) {
    // The SPS without its two-byte NAL unit header, up to the PPS's start code.
    const int32_t sps_begin = s + 2;
    const int32_t sps_end = pps.begin;
    // Parsed into copies, so a failed parse leaves width_ and height_ as they were. For H.264 the
    // SPS is not parsed and both keep their values.
    int32_t w = width_;
    int32_t h = height_;
    if (sps_end > sps_begin &&
        ParseSpsResolution(data + sps_begin, static_cast<uint32_t>(sps_end - sps_begin), w, h)) {
      width_ = w;
      height_ = h;
    }
  }
  return 1;
}

// kind_ 0 gives video only, 1 audio only, any other value both. The streams belong to output_, so
// on failure the caller frees the context and not the streams.
bool MediaStorager::MakeStreams() {
  // Only a request: the muxer may choose another time base while writing the header, which is why
  // WriteData reads it back from the stream.
  const AVRational time_base = format_ == "ts" ? AVRational{1, 90000} : AVRational{1, 1000};
  if (kind_ != 1) {
    video_stream_ = avformat_new_stream(output_, nullptr);
    if (!video_stream_) {
      KELO_LOG(kLogError, "[MediaStorager::Init] h264Stream avformat_new_stream error for " << dst_path_);
      return false;
    }
    video_index_ = video_stream_->index;
    video_stream_->time_base = time_base;
    video_stream_->avg_frame_rate = AVRational{30, 1};
    AVCodecParameters* par = video_stream_->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = static_cast<AVCodecID>(codec_id_);
    par->width = width_;
    par->height = height_;
    par->format = 0;
    par->sample_aspect_ratio = AVRational{640, 480};
    par->bit_rate = 8000000;
    if (codec_id_ != kCodecNoStartCode && !param_sets_.empty()) {
      // FFmpeg requires zeroed padding behind extradata and frees the block together with the
      // stream, so it has to come from its own allocator.
      par->extradata = static_cast<uint8_t*>(av_mallocz(param_sets_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par->extradata) {
        memcpy(par->extradata, param_sets_.data(), param_sets_.size());
        par->extradata_size = static_cast<int>(param_sets_.size());
      }
    }
  }
  if (kind_ != 0) {
    audio_stream_ = avformat_new_stream(output_, nullptr);
    if (!audio_stream_) {
      KELO_LOG(kLogError, "[MediaStorager::Init] opusStream avformat_new_stream error for" << dst_path_);
      return false;
    }
    audio_index_ = audio_stream_->index;
    audio_stream_->time_base = time_base;
    AVCodecParameters* par = audio_stream_->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_OPUS;
    par->sample_rate = 48000;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&par->ch_layout, &stereo);
    par->format = AV_SAMPLE_FMT_FLTP;
    par->bit_rate = 32000;
  }
  return true;
}

// Works in order: path, codec, parameter sets, context, streams, I/O, header. opened_ turns true
// only at the end, and WriteData reads success from it rather than from the return value.
bool MediaStorager::Init(const uint8_t* data, int32_t size) {
  dst_path_ = ExpandRecordFileName();
  if (!IsNetworkOutput() && !CreateDirectories()) {
    KELO_LOG(kLogError, "[MediaStorager::Init] create file path error result: " << -1);
    return false;
  }
  codec_id_ = kCodecNoStartCode;
  // The codec from the unit behind the first four-byte start code; a frame without one (three-byte
  // codes only) opens without parameter sets.
  const StartCode first = FindLongStartCode(data, size, 0);
  // The mask removes the lowest bit and leaves H.265's unit type: 0x40 is type 32, a VPS. An H.264
  // SPS byte such as 0x67 gives 0x66 and selects H.264.
  if (first.end > 0)
    codec_id_ = (first.end < size && (data[first.end] & 0xfe) == 0x40) ? kAvCodecH265 : kAvCodecH264;
  param_sets_.clear();
  if (GetSpps(data, size) < 0 && codec_id_ != kCodecNoStartCode) {
    KELO_LOG(kLogError, "[MediaStorager::Init] GetSpps() len: " << size);
    return false;
  }

  // Held until the return, and not recursive: the error paths below must use FreeOutput or Abort,
  // since Close would lock it again and hang.
  std::lock_guard<std::mutex> lock(mutex_);
  opened_ = false;
  // With a null name FFmpeg picks the muxer from the path's ".ts" ending. RTMP carries FLV, hence
  // that muxer.
  const char* muxer = format_ == "ts" ? nullptr : (format_ == "rtmp" ? "flv" : format_.c_str());
  int ret = avformat_alloc_output_context2(&output_, nullptr, muxer, dst_path_.c_str());
  if (ret < 0 || !output_) {
    KELO_LOG(kLogError, "[MediaStorager::Init] avformat_alloc_out_context2() error: "
                            << AvError(ret, 64) << " dst_path" << dst_path_);
    output_ = nullptr;
    return false;
  }
  if (!MakeStreams()) {
    FreeOutput();  // nothing was opened yet: the context goes at once
    return false;
  }
  // Muxers with AVFMT_NOFILE do their own I/O and must not be given a pb.
  if (!(output_->oformat->flags & AVFMT_NOFILE)) {
    ret = avio_open(&output_->pb, dst_path_.c_str(), AVIO_FLAG_WRITE);
    if (ret < 0) {
      KELO_LOG(kLogError,
               "[MediaStorager::Init] avio_open error:" << AvError(ret, 64) << " dst_path_: " << dst_path_);
      FreeOutput();
      param_sets_.clear();
      return false;
    }
  }
  // The muxer takes the options it knows and leaves the rest in the dictionary, so both time-out
  // names can be set. Each means 8 seconds.
  AVDictionary* options = nullptr;
  if (format_ != "ts" && dst_path_.compare(0, 4, "rtsp") == 0) {
    av_dict_set(&options, "reorder_queue_size", "1000", 0);
    av_dict_set(&options, "buffer_size", "1024000", 0);
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    av_dict_set(&options, "stimeout", "8000000", 0);  // older FFmpeg's name for the socket time-out
    av_dict_set(&options, "timeout", "8000000", 0);   // microseconds
  }
  ret = avformat_write_header(output_, &options);
  av_dict_free(&options);
  if (ret < 0) {
    KELO_LOG(kLogError, "[MediaStorager::Init] avformat_write_header error: " << AvError(ret, 64)
                                                                              << " dst_path_: " << dst_path_);
    // avio_open has already created the file, so it is removed along with the context.
    Abort();
    return false;
  }
  KELO_LOG(kLogInfo, "[MediaStorager::Init] opstrem success : " << dst_path_);
  // A new output's relative times start afresh.
  pre_pts_ = 0;
  audio_pre_pts_ = 0;
  opened_ = true;
  return true;
}

// pb is closed first because it is reached through the context. Freeing the context also frees the
// streams, so their pointers are cleared. Callers hold mutex_, and a second call does nothing.
void MediaStorager::FreeOutput() {
  if (!output_) return;
  if (output_->oformat && !(output_->oformat->flags & AVFMT_NOFILE)) avio_closep(&output_->pb);
  avformat_free_context(output_);
  output_ = nullptr;
  video_stream_ = nullptr;
  audio_stream_ = nullptr;
}

void MediaStorager::Abort() {
  FreeOutput();
  param_sets_.clear();
  if (!dst_path_.empty() && !IsNetworkOutput()) ::unlink(dst_path_.c_str());
}

// The trailer may be written only after a successful header, which opened_ records. Calling again
// is harmless, since output_ is null by then.
void MediaStorager::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (opened_ && output_) av_write_trailer(output_);
  FreeOutput();
  param_sets_.clear();
  KELO_LOG(kLogError, "[MediaStorager::Close] close strem for: " << dst_path_);
  opened_ = false;
}

// Ends the current output but opens none; WriteData calls Init right after it.
void MediaStorager::Reopen() {
  Close();
  pre_pts_ = 0;
  audio_pre_pts_ = 0;
  KELO_LOG_WITH_PREFIX(SdkLogger::Instance(), kLogInfo, "Module[Stor] : ", "close and resave file");
  opened_ = false;
}

void MediaStorager::WriteData(const uint8_t* data, int32_t size, int64_t timestamp_ms, bool is_audio,
                              bool key_frame) {
  if (is_audio && kind_ == 0) return;   // a video-only output (FLV cannot carry Opus)
  if (!is_audio && kind_ == 1) return;  // an audio-only output has no video stream
  if (!is_audio && key_frame) {
    if (!opened_) {
      Init(data, size);
      open_time_ms_ = clock_.steady_ms();
      // Audio and video share the opening key frame's timestamp as their zero, which keeps them in
      // step.
      last_pts_ = audio_last_pts_ = timestamp_ms;
      if (!opened_) {
        KELO_LOG(kLogInfo, "[MediaStorager::WriteData] init fail " << last_pts_);
        return;
      }
    } else if (duration_ > 0) {
      const int64_t now = clock_.steady_ms();
      // Whole seconds: for a duration of 60, 59999 ms counts as 59 and goes on, 60000 ms ends the
      // file. The change waits for a key frame, so a file can run longer than its duration but
      // starts decodable.
      if ((now - open_time_ms_) / 1000 >= duration_ || write_failed_) {
        Reopen();
        Init(data, size);
        open_time_ms_ = now;
        last_pts_ = audio_last_pts_ = timestamp_ms;
        write_failed_ = false;
      }
    }
  }
  if (!opened_) {
    KELO_LOG(kLogInfo, "[MediaStorager::WriteData] not ready skip frame" << last_pts_);
    return;
  }

  int64_t r;
  int32_t index;
  if (!is_audio) {
    r = timestamp_ms - last_pts_;
    // The opening frame itself has a difference of 0 and is written at 1.
    if (r < 1) {
      KELO_LOG(kLogError,
               "[MediaStorager::WriteData] current_pts error,current:" << r << ", last:" << last_pts_);
      r = 1;
    }
    // Muxers refuse times that run backwards. After 100, a frame at 90 is written at 133; one at
    // 123 then becomes 166, until the source times overtake the corrected ones.
    if (pre_pts_ != 0 && pre_pts_ >= r) {
      KELO_LOG(kLogInfo, "[MediaStorager::WriteData] current:" << r << ", previous:" << pre_pts_);
      r = pre_pts_ + 33;
    }
    index = video_index_;
    if (key_frame) KELO_LOG(kLogInfo, "key frame ###################### ");
  } else {
    r = timestamp_ms - audio_last_pts_;
    if (r < 1) {
      KELO_LOG(kLogError, "[MediaStorager::WriteData] audio_current_pts error,current:" << r << ", last pts_:"
                                                                                        << audio_last_pts_);
      r = 1;
    }
    // Same rule as for video with its own previous time, moving on by 10 ms.
    if (audio_pre_pts_ != 0 && audio_pre_pts_ >= r) {
      KELO_LOG(kLogInfo, "[MediaStorager::WriteData] audio current:" << r << ", previous:" << audio_pre_pts_);
      r = audio_pre_pts_ + 10;
    }
    index = audio_index_;
  }

  int ret = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Close may have run on another thread since opened_ was tested, so output_ is checked again
    // under the lock. The index is checked too, as FreeOutput does not reset it.
    if (output_ && index >= 0 && index < static_cast<int32_t>(output_->nb_streams)) {
      const AVRational tb = output_->streams[index]->time_base;
      // r ms in the stream's time base, truncated toward zero.
      const int64_t pts = r * tb.den / (static_cast<int64_t>(tb.num) * 1000);
      // The packet only borrows the caller's bytes. Having no reference-counted buffer, it makes
      // libavformat copy whatever it needs to keep after the call.
      packet_->data = const_cast<uint8_t*>(data);
      packet_->size = size;
      packet_->pts = pts;
      packet_->dts = pts;
      packet_->stream_index = index;
      packet_->flags = (!is_audio && key_frame) ? AV_PKT_FLAG_KEY : 0;
      ret = av_interleaved_write_frame(output_, packet_);
      av_packet_unref(packet_);
    }
  }
  // The previous time moves only after a successful write, so a failed packet does not push later
  // ones forward.
  if (ret >= 0) {
    if (is_audio) {
      audio_pre_pts_ = r;
    } else {
      pre_pts_ = r;
    }
    return;
  }
  KELO_LOG(kLogError, "[MediaStorager::WriteData] av_interleaved_write_frame error: "
                          << dst_path_ << "  pts: " << timestamp_ms << " last_pts: " << last_pts_
                          << " ret: " << ret << " err_str: " << AvError(ret, 100) << " current_pts: " << r
                          << " pre_pts: " << pre_pts_);
  // Read at the next key frame, and only when a duration is set. A packet that found no output or
  // no stream ends here too, with ret still -1.
  write_failed_ = true;
}
