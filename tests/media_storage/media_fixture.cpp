/*
 * Builds test media by shelling out to ffmpeg, turns the files into timed packets and describes
 * finished outputs from ffprobe's JSON. The Make functions share a cache of files in a directory;
 * ReadPackets demuxes such a file, and Interleave merges video and audio into one feeding order. A
 * tool that fails or a file that does not open shows up as an empty string, an empty vector or a
 * Probe whose ok is false, so callers have to check the result.
 */
#include "media_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

namespace mediafixture {

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

namespace {

// Makes out once: test processes that run side by side share it (written aside, then renamed).
std::string MakeOnce(const std::string& out, const std::string& command_without_output) {
  // The file name is the whole cache key: encoder options changed without a change of name keep
  // yielding the file already in dir.
  if (access(out.c_str(), R_OK) == 0) return out;
  // The process id keeps two processes from writing the same partial file, and rename swaps the
  // finished one in atomically, so a reader finds a whole file or none.
  const std::string part = out + ".part" + std::to_string(getpid());
  if (!Run(command_without_output + " '" + part + "'")) return std::string();
  return rename(part.c_str(), out.c_str()) == 0 ? out : std::string();
}

}  // namespace

std::string MakeVideo(const std::string& dir, const std::string& codec, int seconds, int width, int height) {
  const bool hevc = codec == "libx265";
  const std::string out = dir + "/" + codec + "_" + std::to_string(seconds) + "s_" + std::to_string(width) +
                          "x" + std::to_string(height) + (hevc ? ".hevc" : ".h264");
  // Without B-frames the decode order is the display order, which lets ReadPackets derive times by
  // counting frames.
  const std::string params = hevc ? " -x265-params repeat-headers=1:log-level=error:bframes=0"
                                  : " -x264-params repeat-headers=1:bframes=0";
  // A group size of exactly 30 with scene cuts off puts a key frame at every 30th frame, so second
  // n starts at packet n * 30. The format is given with -f because MakeOnce's partial name has no
  // extension that ffmpeg could infer it from.
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                          std::to_string(height) + ":rate=30 -t " + std::to_string(seconds) + " -c:v " +
                          codec + " -g 30 -keyint_min 30 -sc_threshold 0 -pix_fmt yuv420p" + params +
                          (hevc ? " -f hevc" : " -f h264");
  return MakeOnce(out, cmd);
}

std::string MakeOpus(const std::string& dir, int seconds) {
  const std::string out = dir + "/opus_" + std::to_string(seconds) + "s.ogg";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                          std::to_string(seconds) + " -ac 2 -c:a libopus -b:a 32k -f ogg";
  return MakeOnce(out, cmd);
}

namespace {

// Every NAL unit gets a four-byte start code, as the gateways send them.
std::vector<uint8_t> LongStartCodes(const uint8_t* data, int size) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(size) + 16);
  for (int i = 0; i < size; ++i) {
    // Only a three-byte code not already preceded by a zero grows: 00 00 01 65 becomes 00 00 00 01
    // 65, while in 00 00 00 01 the match at the second byte sees a zero before it and is left
    // alone.
    if (i + 2 < size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
        (i == 0 || data[i - 1] != 0)) {
      out.push_back(0);
    }
    out.push_back(data[i]);
  }
  return out;
}

}  // namespace

std::vector<Packet> ReadPackets(const std::string& path, bool audio) {
  std::vector<Packet> packets;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return packets;
  avformat_find_stream_info(input, nullptr);
  AVPacket* pkt = av_packet_alloc();
  int64_t frame = 0;
  // End of file and a read error both end the loop; the packets read so far are returned.
  while (av_read_frame(input, pkt) >= 0) {
    const AVStream* st = input->streams[pkt->stream_index];
    Packet p;
    if (audio) {
      p.data.assign(pkt->data, pkt->data + pkt->size);
    } else {
      p.data = LongStartCodes(pkt->data, pkt->size);
    }
    p.audio = audio;
    p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (audio) {
      p.ms = av_rescale_q(pkt->pts == AV_NOPTS_VALUE ? 0 : pkt->pts, st->time_base, AVRational{1, 1000});
    } else {
      // Multiplying before the integer division avoids drift: frames 0, 1, 2, 3 get 0, 33, 66, 100
      // ms, and frame 30 gets exactly 1000.
      p.ms = frame * 1000 / 30;  // raw streams carry no times; 30 fps
    }
    ++frame;
    packets.push_back(std::move(p));
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&input);
  return packets;
}

std::vector<Packet> Interleave(const std::vector<Packet>& video, const std::vector<Packet>& audio) {
  std::vector<Packet> out;
  size_t v = 0, a = 0;
  while (v < video.size() || a < audio.size()) {
    // The size checks come first because either index may already be past its end; the remaining
    // input is then copied out alone.
    if (a >= audio.size() || (v < video.size() && video[v].ms <= audio[a].ms)) {
      out.push_back(video[v++]);
    } else {
      out.push_back(audio[a++]);
    }
  }
  return out;
}

int Probe::count(int stream) const {
  int n = 0;
  for (const auto& p : packets) n += p.stream == stream;
  return n;
}

std::vector<int64_t> Probe::pts(int stream) const {
  std::vector<int64_t> out;
  for (const auto& p : packets) {
    if (p.stream == stream) out.push_back(p.pts);
  }
  return out;
}

int Probe::index_of(const std::string& codec) const {
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].codec == codec) return static_cast<int>(i);
  }
  return -1;
}

Probe ProbeFile(const std::string& path) {
  Probe probe;
  const std::string cmd = "ffprobe -v error -show_streams -show_packets -of json '" + path + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return probe;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
  // A non-zero exit of ffprobe leaves ok false, which lets a caller poll a file that is still
  // being written.
  if (pclose(pipe) != 0) return probe;
  // With exceptions off, malformed JSON gives a discarded value instead of a throw.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return probe;
  for (const auto& s : json.value("streams", nlohmann::json::array())) {
    probe.streams.push_back(
        {s.value("codec_name", ""), s.value("width", 0), s.value("height", 0), s.value("codec_tag", "")});
  }
  for (const auto& p : json.value("packets", nlohmann::json::array())) {
    // Packets without a pts are left out, so count() and pts() cover timed packets only.
    if (!p.contains("pts")) continue;
    probe.packets.push_back({p.value("stream_index", 0), p["pts"].get<int64_t>()});
  }
  probe.ok = true;
  return probe;
}

std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  // The names keep readdir's order, which is not sorted; a directory that cannot be opened gives
  // an empty list.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return names;
}

}  // namespace mediafixture
