#pragma once
// Media made with the ffmpeg command-line tool, read back packet by packet with libavformat, and
// outputs described by ffprobe: the material of the recording and push tests.
#include <cstdint>
#include <string>
#include <vector>

namespace mediafixture {

struct Packet {
  std::vector<uint8_t> data;
  int64_t ms = 0;
  bool audio = false;
  bool key = false;
};

// Runs a shell command; true when it exits with 0.
bool Run(const std::string& command);

// Made once into dir and reused.
// Annex B video with in-band parameter sets at every key frame (one a second), 30 fps.
// codec: "libx264" or "libx265".
std::string MakeVideo(const std::string& dir, const std::string& codec, int seconds, int width, int height);
// Opus in Ogg, 48 kHz stereo.
std::string MakeOpus(const std::string& dir, int seconds);

// Every packet of a file, timestamps in milliseconds.
std::vector<Packet> ReadPackets(const std::string& path, bool audio);
// Video and audio packets merged by time (video first on a tie).
std::vector<Packet> Interleave(const std::vector<Packet>& video, const std::vector<Packet>& audio);

struct ProbedStream {
  std::string codec;
  int width = 0;
  int height = 0;
  std::string codec_tag;  // "0x001b": the stream type the container declares
};
struct ProbedPacket {
  int stream = 0;
  int64_t pts = 0;
};
struct Probe {
  bool ok = false;
  std::vector<ProbedStream> streams;
  std::vector<ProbedPacket> packets;
  int count(int stream) const;
  std::vector<int64_t> pts(int stream) const;
  int index_of(const std::string& codec) const;
};
Probe ProbeFile(const std::string& path);

// Paths (dir + "/" + name) of the files in dir whose names begin with prefix.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix);

}  // namespace mediafixture
