// One-way latency and round-trip time (p50, p99) and throughput of nodrix data channels between
// two processes on 127.0.0.1, measured in the same run as a bare UDP ping-pong between two
// processes; the counters give our latency as a ratio to the bare one. One-way times use
// CLOCK_MONOTONIC, which both processes share.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "child_process.h"
#include "rtc/peer_connection_interface.h"

namespace {

using benchchild::Hex;
using benchchild::ReadLine;
using benchchild::Unhex;
using benchchild::WriteLine;

// Both sides of the UDP test count to this number, so the child's loop ends with the parent's last
// datagram. The data channel run also uses it to work out how many messages have come back.
constexpr int kRounds = 2000;
constexpr const char* kChildFlag = "--data-channel-child";
// This is the UDP datagram size, and also the limit by which Endpoint tells probes from bulk.
// Channel probes are one byte shorter, 63, because only messages below 64 bytes are echoed.
constexpr size_t kMessageBytes = 64;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A line-based pipe pair between the benchmark and its child process.
struct Pipes {
  // In both pairs index 0 is the reading end and index 1 the writing end: the parent writes
  // to_child[1] and the child answers on to_parent[1].
  int to_child[2];
  int to_parent[2];
};

struct Percentiles {
  // One-way times, measured by the receiving child and sent back as text.
  double p50_us = 0, p99_us = 0;
  double rtt_p50_us = 0, rtt_p99_us = 0;  // measured by the sending side
};

// Takes the samples by value because it sorts them. With 2000 samples p50 is the element at index
// 1000 and p99 the one at 1980, divided by 1000 to go from ns to us. No samples give zeros.
Percentiles Summarize(std::vector<int64_t> ns) {
  Percentiles p;
  if (ns.empty()) return p;
  std::sort(ns.begin(), ns.end());
  p.p50_us = ns[ns.size() / 2] / 1000.0;
  p.p99_us = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
  return p;
}

// --- bare UDP ping-pong ---

// The child echoes every datagram and keeps the one-way time of each.
void UdpChild(Pipes p) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. The port is reported only after bind, so the parent's first datagram finds the socket
  // ready.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  WriteLine(p.to_parent[1], std::to_string(ntohs(a.sin_port)));
  std::vector<int64_t> one_way;
  char buf[2048];
  for (int i = 0; i < kRounds; ++i) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 8) break;
    int64_t sent;
    std::memcpy(&sent, buf, 8);
    // The clock is read before the echo is sent, so the time of sendto does not count in the
    // one-way figure.
    one_way.push_back(NowNs() - sent);
    sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
  Percentiles pc = Summarize(one_way);
  WriteLine(p.to_parent[1], std::to_string(pc.p50_us) + " " + std::to_string(pc.p99_us));
}

Percentiles UdpPingPong() {
  Pipes p;
  if (pipe(p.to_child) != 0 || pipe(p.to_parent) != 0) return {};
  // A plain fork is enough here, since the child uses only sockets and pipes. It leaves through
  // _exit, so the parent's exit handlers and buffered output do not run a second time.
  pid_t pid = fork();
  if (pid == 0) {
    UdpChild(p);
    _exit(0);
  }
  uint16_t port = static_cast<uint16_t>(std::stoi(ReadLine(p.to_parent[0])));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  char buf[kMessageBytes] = {0};
  std::vector<int64_t> rtt;
  for (int i = 0; i < kRounds; ++i) {
    int64_t now = NowNs();
    std::memcpy(buf, &now, 8);
    sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    recv(fd, buf, sizeof buf, 0);
    // One datagram is under way at a time: the next is stamped only after this echo has arrived,
    // so the samples hold no queueing behind earlier probes.
    rtt.push_back(NowNs() - now);
  }
  std::string line = ReadLine(p.to_parent[0]);
  Percentiles pc;
  std::sscanf(line.c_str(), "%lf %lf", &pc.p50_us, &pc.p99_us);
  const Percentiles round = Summarize(rtt);
  pc.rtt_p50_us = round.p50_us;
  pc.rtt_p99_us = round.p99_us;
  close(fd);
  waitpid(pid, nullptr, 0);
  for (int f : {p.to_child[0], p.to_child[1], p.to_parent[0], p.to_parent[1]}) close(f);
  return pc;
}

// --- nodrix data channels ---

class Endpoint : public rtc::PeerConnectionObserver, public rtc::Receiver {
 public:
  explicit Endpoint(bool echo) : echo_(echo) {}
  void OnTrack(const rtc::TrackInfo&, const rtc::CodecInfo&) override {}
  void OnConnectionStateChange(int s) override {
    std::lock_guard<std::mutex> lock(mu);
    state = s;
    cv.notify_all();
  }
  void OnRequestPLI(uint32_t) override {}
  void OnBitrateEstimateChanged(int) override {}
  // In the echoing child a 63-byte probe is timed, counted and sent back, a 16 KiB bulk message is
  // only counted, and the one-byte end mark is counted and sent back. In the parent each message
  // that returns raises got by one and wakes WaitGot.
  void ReceivedDataMessage(const std::string& label, const uint8_t* d, uint32_t n) override {
    int64_t now = NowNs();
    if (echo_) {
      if (n >= 8 && n <= kMessageBytes) {
        int64_t sent;
        std::memcpy(&sent, d, 8);
        one_way.push_back(now - sent);
      }
      received_bytes += n;
      if (n < kMessageBytes || n == 1) pc->SendData(label, d, n, {});  // latency probe or end mark
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    got++;
    cv.notify_all();
  }
  void OnDataChannelSendThreshold(uint32_t, uint32_t) override {}
  void OnLocalAddressChanged(const rtc::LocalAddress&) override {}
  void OnReceivedFrame(uint32_t, rtc::EncodedFrame&) override {}
  int OnDecodedFrame(uint32_t, const rtc::DecodedFrame&) override { return 0; }

  // The predicate is tested before sleeping, so a state reported before this call is not missed.
  // Returns false after 10 seconds without it.
  bool WaitState(int s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return state == s; });
  }
  // got is never reset, so n is a running total over the connection's life, not a number of new
  // messages.
  bool WaitGot(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got >= n; });
  }

  // Not owned: MakeConnection sets it from the unique_ptr it returns. Callers declare the Endpoint
  // before that pointer, so the connection is destroyed first and its observer outlives it.
  rtc::PeerConnectionInterface* pc = nullptr;
  std::vector<int64_t> one_way;  // written on the connection's thread only
  uint64_t received_bytes = 0;
  std::mutex mu;
  std::condition_variable cv;
  int state = 0;
  int got = 0;

 private:
  bool echo_;
};

std::unique_ptr<rtc::PeerConnectionInterface> MakeConnection(Endpoint* e) {
  rtc::Configuration c;
  c.transport_addresses.push_back({1, 0, "127.0.0.1"});
  c.send_threshold_kb = 64 * 1024;
  auto pc = rtc::PeerConnectionInterface::CreatePeerConnection(c, e, e);
  if (!pc) return nullptr;
  e->pc = pc.get();
  // Both processes create the same two channels, and DataChannelRun picks one by exactly these
  // labels.
  pc->CreateDataChannel("datachannel", {0, 0, -1, -1});
  pc->CreateDataChannel("reliableDatachannel", {1, 1, -1, -1});
  return pc;
}

// The child answers the offer, echoes probes, and reports one-way times when told to.
void DataChannelChild(Pipes p) {
  Endpoint e(true);
  auto pc = MakeConnection(&e);
  // The session description travels as hex because ReadLine stops at the first newline, and SDP
  // text has many lines.
  std::string offer = Unhex(ReadLine(p.to_child[0]));
  pc->SetRemoteDescription({"offer", offer});
  rtc::SessionDescription answer;
  pc->CreateSdp(answer);
  WriteLine(p.to_parent[1], Hex(answer.sdp));
  // This thread only waits here while the echoing goes on in the connection's callbacks.
  ReadLine(p.to_child[0]);  // "report"
  pc->Close();              // no callback after this: one_way is ours now
  Percentiles pc50 = Summarize(e.one_way);
  WriteLine(p.to_parent[1], std::to_string(pc50.p50_us) + " " + std::to_string(pc50.p99_us) + " " +
                                std::to_string(e.received_bytes));
}

struct DcResult {
  Percentiles latency;
  double rtt_p50_us = 0, rtt_p99_us = 0;
  double throughput_bytes_per_s = 0;
  bool ok = false;
};

DcResult DataChannelRun(const char* label, size_t bulk_bytes) {
  DcResult r;
  Pipes p;
  if (pipe(p.to_child) != 0 || pipe(p.to_parent) != 0) return r;
  // The two descriptor numbers go as text arguments. They stay valid in the new program because
  // pipe() sets no close-on-exec flag.
  const pid_t pid =
      benchchild::Start(kChildFlag, {std::to_string(p.to_child[0]), std::to_string(p.to_parent[1])});
  {
    Endpoint e(false);
    auto pc = MakeConnection(&e);
    rtc::SessionDescription offer;
    pc->CreateOffer(offer);
    WriteLine(p.to_child[1], Hex(offer.sdp));
    pc->SetRemoteDescription({"answer", Unhex(ReadLine(p.to_parent[0]))});
    if (e.WaitState(rtc::kConnectionConnected)) {
      usleep(300 * 1000);  // the datagram path is checked right after connecting
      char buf[kMessageBytes - 1] = {0};
      r.ok = true;
      std::vector<int64_t> rtt;
      for (int i = 0; i < kRounds && r.ok; ++i) {
        int64_t now = NowNs();
        std::memcpy(buf, &now, 8);
        pc->SendData(label, buf, sizeof buf, {});
        // Waits for this probe's echo before the next is sent. If none comes within 10 seconds, ok
        // turns false and both the loop and the bulk part are skipped.
        r.ok = e.WaitGot(i + 1);
        rtt.push_back(NowNs() - now);
      }
      const Percentiles round = Summarize(rtt);
      r.rtt_p50_us = round.p50_us;
      r.rtt_p99_us = round.p99_us;
      if (bulk_bytes && r.ok) {
        std::string chunk(16 * 1024, 'b');
        int64_t start = NowNs();
        for (size_t sent = 0; sent < bulk_bytes; sent += chunk.size()) {
          // A full send buffer holds the sender back: the same chunk is offered again every 100 us
          // until it is taken. 64 MiB makes 4096 such chunks.
          while (pc->SendData(label, chunk.data(), static_cast<uint32_t>(chunk.size()), {}) ==
                 rtc::kRtcErrorBufferFull) {
            usleep(100);
          }
        }
        pc->SendData(label, "!", 1, {});  // the end mark comes back after all bytes
        // The 2000 probe echoes are already in got and chunks are not echoed, so the end mark is
        // message 2001.
        r.ok = e.WaitGot(kRounds + 1);
        // The time runs from the first chunk to the mark's return, so it includes draining the
        // buffers. 67108864 bytes in 0.5 s give about 134 MB/s.
        r.throughput_bytes_per_s = static_cast<double>(bulk_bytes) * 1e9 / (NowNs() - start);
      }
    }
    pc->Close();
  }
  // Sent even when connecting failed, since the child blocks on this line and waitpid below would
  // otherwise not return.
  WriteLine(p.to_child[1], "report");
  std::string line = ReadLine(p.to_parent[0]);
  std::sscanf(line.c_str(), "%lf %lf", &r.latency.p50_us, &r.latency.p99_us);
  waitpid(pid, nullptr, 0);
  for (int f : {p.to_child[0], p.to_child[1], p.to_parent[0], p.to_parent[1]}) close(f);
  return r;
}

void Report(benchmark::State& state, const Percentiles& udp, const DcResult& dc) {
  state.counters["udp_p50_us"] = udp.p50_us;
  state.counters["udp_p99_us"] = udp.p99_us;
  state.counters["dc_p50_us"] = dc.latency.p50_us;
  state.counters["dc_p99_us"] = dc.latency.p99_us;
  // A zero UDP figure means there were no samples, and the ratio is then given as 0 instead of
  // dividing by it.
  state.counters["ratio_p50"] = udp.p50_us > 0 ? dc.latency.p50_us / udp.p50_us : 0;
  state.counters["ratio_p99"] = udp.p99_us > 0 ? dc.latency.p99_us / udp.p99_us : 0;
  state.counters["udp_rtt_p50_us"] = udp.rtt_p50_us;
  state.counters["dc_rtt_p50_us"] = dc.rtt_p50_us;
  state.counters["dc_rtt_p99_us"] = dc.rtt_p99_us;
  state.counters["ratio_rtt_p50"] = udp.rtt_p50_us > 0 ? dc.rtt_p50_us / udp.rtt_p50_us : 0;
  // Stays 0 when no bulk was asked for, so the unreliable case shows no dc_MBps counter.
  if (dc.throughput_bytes_per_s > 0) {
    state.counters["dc_MBps"] = dc.throughput_bytes_per_s / 1e6;
  }
}

// Reliable channel (stream connection): latency probes, then 64 MiB in 16 KiB messages.
void BM_ReliableChannelVsUdp(benchmark::State& state) {
  for (auto _ : state) {
    Percentiles udp = UdpPingPong();
    DcResult dc = DataChannelRun("reliableDatachannel", 64u * 1024 * 1024);
    if (!dc.ok) state.SkipWithError("data channel did not connect or lost messages");
    Report(state, udp, dc);
  }
}
// One iteration is a whole run of 2000 rounds per transport. Real time is used because much of it
// is spent waiting on the other process, which CPU time would leave out.
BENCHMARK(BM_ReliableChannelVsUdp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Unreliable channel (datagrams): latency probes only.
void BM_UnreliableChannelVsUdp(benchmark::State& state) {
  for (auto _ : state) {
    Percentiles udp = UdpPingPong();
    DcResult dc = DataChannelRun("datachannel", 0);
    if (!dc.ok) state.SkipWithError("data channel did not connect or lost messages");
    Report(state, udp, dc);
  }
}
BENCHMARK(BM_UnreliableChannelVsUdp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchchild::Main(argc, argv, kChildFlag, [](const std::vector<std::string>& args) {
    // Only the two ends the child uses are filled in, in the order DataChannelRun passes them;
    // DataChannelChild touches no others.
    Pipes p{};
    p.to_child[0] = std::atoi(args.at(0).c_str());
    p.to_parent[1] = std::atoi(args.at(1).c_str());
    DataChannelChild(p);
  });
}
