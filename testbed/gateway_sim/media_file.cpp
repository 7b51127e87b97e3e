/*
 * Loads a media file into memory as H.264 units with start codes and Opus packets, each with its
 * time in ms. Load reads the packets with libavformat; the avcC record gives it the parameter sets
 * and the length size that the packet conversion then needs. The index functions search the filled
 * lists for a place to start and fall back to 0 when nothing fits.
 */
#include "media_file.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace gateway {
namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

void AppendNal(const uint8_t* nal, size_t size, std::vector<uint8_t>* out) {
  out->insert(out->end(), kStartCode, kStartCode + 4);
  out->insert(out->end(), nal, nal + size);
}

}  // namespace

// Walks the avcC record: the low two bits of byte 4 hold the length size minus one, so 0xff gives
// 4, then come the SPS list and the PPS list. Sets are appended to out, which may hold some of
// them even when the result is false.
bool ParameterSetsFromAvcc(const uint8_t* data, size_t size, std::vector<uint8_t>* out, int* length_size) {
  if (size < 7 || data[0] != 1) return false;
  *length_size = (data[4] & 3) + 1;
  size_t pos = 5;
  for (int set = 0; set < 2; ++set) {
    if (pos >= size) return false;
    // The SPS count shares its byte with reserved bits, so 0xe1 means one set; the PPS count uses
    // the whole byte.
    int count = set == 0 ? (data[pos] & 0x1f) : data[pos];
    ++pos;
    for (int i = 0; i < count; ++i) {
      if (pos + 2 > size) return false;
      size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
      pos += 2;
      if (pos + len > size) return false;
      AppendNal(data + pos, len, out);
      pos += len;
    }
  }
  return true;
}

// Replaces each big-endian length with a start code: with length size 4, 00 00 00 02 65 88 becomes
// 00 00 00 01 65 88. The old content of out is dropped.
bool AvccToAnnexB(const uint8_t* data, size_t size, int length_size, const std::vector<uint8_t>& prefix,
                  std::vector<uint8_t>* out) {
  out->assign(prefix.begin(), prefix.end());
  size_t pos = 0;
  while (pos < size) {
    if (pos + length_size > size) return false;
    size_t len = 0;
    for (int i = 0; i < length_size; ++i) len = (len << 8) | data[pos + i];
    pos += length_size;
    // A zero length is refused because the type is read from the unit's first byte next.
    if (len == 0 || pos + len > size) return false;
    // Parameter sets already in front of a key frame are not repeated.
    uint8_t type = data[pos] & 0x1f;
    if (prefix.empty() || (type != 7 && type != 8)) AppendNal(data + pos, len, out);
    pos += len;
  }
  return !out->empty();
}

bool MediaFile::Load(const std::string& path, std::string* error) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
    *error = "cannot open " + path;
    return false;
  }
  bool ok = false;
  // The loop runs once; break takes every failure to the single close below.
  do {
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
      *error = "no stream info in " + path;
      break;
    }
    int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    int a = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (v < 0 || fmt->streams[v]->codecpar->codec_id != AV_CODEC_ID_H264) {
      *error = "no H.264 video in " + path;
      break;
    }
    // Audio is optional: -1 matches no packet's stream, so the audio list stays empty.
    if (a >= 0 && fmt->streams[a]->codecpar->codec_id != AV_CODEC_ID_OPUS) a = -1;
    const AVCodecParameters* vp = fmt->streams[v]->codecpar;
    std::vector<uint8_t> sets;
    int length_size = 0;  // 0: the packets are Annex B already
    if (vp->extradata_size > 0 && vp->extradata[0] == 1) {
      if (!ParameterSetsFromAvcc(vp->extradata, vp->extradata_size, &sets, &length_size)) {
        *error = "bad avcC record in " + path;
        break;
      }
    }
    AVRational fr = fmt->streams[v]->avg_frame_rate;
    // Rounds to the nearest whole rate, so 29.97 gives 30, and never below 1.
    if (fr.num > 0 && fr.den > 0) fps_ = std::max(1, static_cast<int>(av_q2d(fr) + 0.5));
    AVPacket* pkt = av_packet_alloc();
    bool bad = false;
    while (!bad && av_read_frame(fmt, pkt) >= 0) {
      AVStream* s = fmt->streams[pkt->stream_index];
      int64_t pts = pkt->pts == AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
      MediaUnit unit;
      unit.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      unit.pts_ms = av_rescale_q(pts, s->time_base, AVRational{1, 1000});
      if (pkt->stream_index == v) {
        if (length_size > 0) {
          bad = !AvccToAnnexB(pkt->data, pkt->size, length_size, unit.key ? sets : std::vector<uint8_t>(),
                              &unit.bytes);
        } else {
          unit.bytes.assign(pkt->data, pkt->data + pkt->size);
        }
        if (!bad) video_.push_back(std::move(unit));
      } else if (pkt->stream_index == a) {
        unit.bytes.assign(pkt->data, pkt->data + pkt->size);
        audio_.push_back(std::move(unit));
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    if (bad) {
      *error = "a video packet of " + path + " does not parse";
      break;
    }
    // A decoder cannot start on a frame that needs earlier ones.
    if (video_.empty() || !video_.front().key) {
      *error = "the video of " + path + " does not start with a key frame";
      break;
    }
    ok = true;
  } while (false);
  avformat_close_input(&fmt);
  return ok;
}

// Picks a frame halfway into the second GOP, or the first if there is only one. Key frames at 0,
// 30 and 60 give 30 + 15 = 45.
size_t MediaFile::MidGopIndex() const {
  std::vector<size_t> keys;
  for (size_t i = 0; i < video_.size(); ++i) {
    if (video_[i].key) keys.push_back(i);
  }
  if (keys.empty()) return 0;
  size_t gop = keys.size() > 1 ? keys[1] - keys[0] : video_.size();
  size_t start = keys.size() > 1 ? keys[1] : keys[0];
  size_t index = start + std::max<size_t>(1, gop / 2);
  return index < video_.size() ? index : 0;
}

// With packets at 0, 20 and 40 ms, 25 gives index 2, and 50 wraps to 0.
size_t MediaFile::AudioIndexAt(int64_t pts_ms) const {
  for (size_t i = 0; i < audio_.size(); ++i) {
    if (audio_[i].pts_ms >= pts_ms) return i;
  }
  return 0;
}

}  // namespace gateway
