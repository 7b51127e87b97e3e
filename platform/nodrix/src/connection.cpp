// The network side of a connection: its thread, sockets, connection check and link upkeep.
#include "connection.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "log.h"
#include "net_util.h"

#define CLOG(level, stream_expr) NLOG_AT(level, config_.log_severity, this, stream_expr)

namespace nodrix {
namespace {

constexpr int64_t kAttemptTimeoutMs = 1000;    // one connect attempt to one candidate
constexpr int64_t kIncomingTimeoutMs = 5000;   // an accepted connection must prove itself by then
constexpr int64_t kPingIntervalMs = 250;
constexpr int64_t kSilentDisconnectMs = 1500;  // no traffic for this long: disconnected
constexpr int64_t kLostToFailedMs = 2000;      // disconnected for this long: failed
constexpr int64_t kCheckIntervalMs = 100;      // datagram path checks until one is answered
constexpr int64_t kCheckKeepaliveMs = 500;
constexpr size_t kLossWindow = 20;

uint64_t NowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

int64_t Connection::RetransmitTimeoutMs() const {
  // Twice the round-trip time, kept between 10 ms and 250 ms so that a stalled far end does not
  // stretch the timer past the expiry limits messages usually carry.
  return static_cast<int64_t>(std::clamp(2 * udp_rtt_ms_ + 5, 10.0, 250.0));
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Connection::Connection(const rtc::Configuration& config, rtc::PeerConnectionObserver* observer,
                       rtc::Receiver* receiver)
    : config_(config),
      observer_(observer),
      receiver_(receiver),
      local_token_(MakeToken()),
      media_(std::make_shared<MediaSession>(this, observer, receiver, config.log_severity)) {}

Connection::~Connection() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseSockets();
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool Connection::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (config_.max_port != 0 && config_.min_port > config_.max_port) {
    CLOG(kError, "port range refused, min_port:" << config_.min_port
                                                 << " max_port:" << config_.max_port);
    return false;
  }
  for (const auto& a : config_.transport_addresses) {
    in_addr tmp{};
    if (inet_pton(AF_INET, a.ip.c_str(), &tmp) == 1 &&
        std::find(local_ips_.begin(), local_ips_.end(), a.ip) == local_ips_.end()) {
      local_ips_.push_back(a.ip);
    }
  }
  if (local_ips_.empty()) local_ips_ = LocalIpv4Addresses();
  if (local_ips_.size() == 1) bind_ip_ = local_ips_[0];
  udp_fd_ = BindInRange(SOCK_DGRAM, bind_ip_, config_.min_port, config_.max_port, 0, &udp_port_);
  if (udp_fd_ < 0) {
    CLOG(kError, "no datagram socket in port range " << config_.min_port << "-" << config_.max_port);
    return false;
  }
  listen_fd_ = BindInRange(SOCK_STREAM, bind_ip_, config_.min_port, config_.max_port, udp_port_,
                           &tcp_port_);
  if (listen_fd_ < 0) {
    CLOG(kError, "no stream socket in port range " << config_.min_port << "-" << config_.max_port);
    CloseSockets();
    return false;
  }
  int sndbuf = 4 * 1024 * 1024;
  setsockopt(udp_fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  setsockopt(udp_fd_, SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    CloseSockets();
    return false;
  }
  std::string ips;
  for (const auto& ip : local_ips_) ips += ip + " ";
  CLOG(kInfo, "connection created, name:" << config_.name << " udp port:" << udp_port_
                                          << " tcp port:" << tcp_port_ << " addresses: " << ips
                                          << "codecs:" << config_.codecs.size()
                                          << " setup kind:" << config_.setup_kind
                                          << " turn:" << static_cast<int>(config_.turn_enabled));
  auto self = shared_from_this();
  thread_ = std::thread([self] { self->Run(); });
  thread_id_ = thread_.get_id();
  return true;
}

void Connection::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.exchange(true)) {
      return;
    }
    events_.clear();
    CLOG(kInfo, "close, state:" << state_);
  }
  Wake();
  media_->Stop();
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_id_) {
      // Closed from one of our own callbacks: the thread ends when that callback returns.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Connection::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;
}

void Connection::Emit(std::function<void()> fn) {
  if (closed_.load()) return;
  events_.push_back(std::move(fn));
  if (std::this_thread::get_id() != thread_id_) Wake();
}

void Connection::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  Emit(std::move(fn));
}

void Connection::SetState(int state) {
  if (state == state_) return;
  CLOG(kInfo, "connection state " << state_ << " -> " << state);
  state_ = state;
  Emit([this, state] { observer_->OnConnectionStateChange(state); });
}

void Connection::Run() {
  try {
    Loop();
  } catch (const std::exception& e) {
    CLOG(kError, "network thread stopped: " << e.what());
  } catch (...) {
    CLOG(kError, "network thread stopped");
  }
  std::lock_guard<std::mutex> lock(mu_);
  CloseSockets();
  events_.clear();
}

void Connection::RunEvents() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(events_);
  }
  for (auto& fn : batch) {
    if (closed_.load()) return;
    try {
      fn();
    } catch (const std::exception& e) {
      CLOG(kError, "callback threw: " << e.what());
    } catch (...) {
      CLOG(kError, "callback threw");
    }
  }
}

void Connection::Loop() {
  std::vector<pollfd> fds;
  std::vector<int> incoming_fds;
  while (!closed_.load()) {
    int timeout_ms = 50;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      fds.push_back({udp_fd_, POLLIN, 0});
      fds.push_back({listening_ ? listen_fd_ : -1, POLLIN, 0});
      short link_events = 0;
      if (link_fd_ >= 0) {
        link_events = POLLIN;
        if (link_ == LinkState::kConnecting || out_offset_ < out_.size()) link_events |= POLLOUT;
      }
      fds.push_back({link_fd_, link_events, 0});
      incoming_fds.clear();
      for (const auto& in : incoming_) {
        fds.push_back({in.fd, POLLIN, 0});
        incoming_fds.push_back(in.fd);
      }
      if (dg_sender_ && dg_sender_->pending()) {
        int64_t rto = RetransmitTimeoutMs();
        int64_t due = dg_sender_->NextDue(rto);
        if (due >= 0) timeout_ms = static_cast<int>(std::clamp<int64_t>(due - NowMs(), 1, 50));
      }
      if (!events_.empty()) timeout_ms = 0;
    }
    int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) {
      CLOG(kError, "poll failed: " << std::strerror(errno));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      int64_t now = NowMs();
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        while (read(wake_fd_, &v, sizeof v) > 0) {
        }
      }
      if (closed_.load()) break;
      if (fds[1].revents & POLLIN) OnUdpReadable(now);
      if (fds[2].revents & POLLIN) OnListenReadable(now);
      if (fds[3].fd >= 0 && fds[3].fd == link_fd_ && fds[3].revents) {
        if (link_ == LinkState::kConnecting) {
          if (fds[3].revents & (POLLOUT | POLLERR | POLLHUP)) OnConnectWritable(now);
        } else {
          if (fds[3].revents & (POLLIN | POLLERR | POLLHUP)) OnLinkReadable(now);
          if (link_fd_ >= 0 && (fds[3].revents & POLLOUT)) FlushLink();
        }
      }
      for (size_t i = 0; i < incoming_fds.size(); ++i) {
        if (!fds[4 + i].revents) continue;
        for (auto& in : incoming_) {
          if (in.fd == incoming_fds[i]) {
            OnIncomingReadable(in, now);
            break;
          }
        }
      }
      incoming_.erase(std::remove_if(incoming_.begin(), incoming_.end(),
                                     [](const Incoming& in) { return in.fd < 0; }),
                      incoming_.end());
      OnTimers(now);
    }
    RunEvents();
    if (!closed_.load()) media_->DeliverReceived();
  }
}

void Connection::OnTimers(int64_t now) {
  // Stream connection attempts of the answering side.
  if (role_ == Role::kAnswerer && link_ == LinkState::kNone && state_ < rtc::kConnectionConnected &&
      state_ != rtc::kConnectionFailed && !remote_candidates_.empty() &&
      now - attempt_started_ms_ >= 100) {
    StartNextConnect(now);
  }
  if (link_ == LinkState::kConnecting && now - attempt_started_ms_ > kAttemptTimeoutMs) {
    CLOG(kInfo, "connect attempt timed out");
    close(link_fd_);
    link_fd_ = -1;
    link_ = LinkState::kNone;
  }
  if (state_ == rtc::kConnectionConnecting && connecting_since_ms_ &&
      now - connecting_since_ms_ > config_.connect_timeout_ms) {
    CLOG(kWarning, "connection check did not succeed within " << config_.connect_timeout_ms << " ms");
    if (link_fd_ >= 0) close(link_fd_);
    link_fd_ = -1;
    link_ = LinkState::kNone;
    SetState(rtc::kConnectionFailed);
  }
  for (auto& in : incoming_) {
    if (in.fd >= 0 && now - in.accepted_ms > kIncomingTimeoutMs) {
      CLOG(kWarning, "incoming connection from " << AddressIp(in.from) << " did not prove itself");
      close(in.fd);
      in.fd = -1;
    } else if (in.fd >= 0 && in.hello && remote_desc_) {
      TryAdoptIncoming(in, now);
    }
  }
  if (link_ == LinkState::kEstablished) {
    if (now - last_ping_ms_ >= kPingIntervalMs) {
      last_ping_ms_ = now;
      std::string p;
      ByteWriter(&p).U64(NowUs());
      QueueFrame(FrameType::kPing, p);
    }
    if (now - last_recv_ms_ > kSilentDisconnectMs) {
      if (state_ == rtc::kConnectionConnected) {
        CLOG(kWarning, "nothing heard from the far end for " << (now - last_recv_ms_) << " ms");
        lost_since_ms_ = now;
        SetState(rtc::kConnectionDisconnected);
      }
    }
    // Datagram path: checks to every named candidate until one answers, then keepalives.
    int64_t interval = udp_peer_ ? kCheckKeepaliveMs : kCheckIntervalMs;
    if (now - last_check_ms_ >= interval) {
      last_check_ms_ = now;
      uint64_t clock = NowUs();
      std::string dg;
      ByteWriter w(&dg);
      w.U8(static_cast<uint8_t>(DatagramType::kCheck));
      uint8_t key[16];
      TokenBytes(remote_desc_->token, key);
      w.Bytes(key, kDatagramKeyBytes);
      w.U64(clock);
      if (udp_peer_) {
        SendDatagram(dg, *udp_peer_);
        udp_checks_.push_back({clock, false});
        while (udp_checks_.size() > kLossWindow) udp_checks_.pop_front();
      } else {
        for (const auto& c : remote_candidates_) SendDatagram(dg, MakeAddress(c.ip, c.udp_port));
      }
    }
  }
  if (state_ == rtc::kConnectionDisconnected && lost_since_ms_ &&
      now - lost_since_ms_ > kLostToFailedMs) {
    if (link_fd_ >= 0) close(link_fd_);
    link_fd_ = -1;
    link_ = LinkState::kNone;
    SetState(rtc::kConnectionFailed);
  }
  if (dg_sender_) {
    std::vector<std::string> again;
    int64_t rto = RetransmitTimeoutMs();
    dg_sender_->Tick(now, rto, &again);
    if (udp_peer_) {
      for (const auto& dg : again) SendDatagram(dg, *udp_peer_);
    }
  }
  if (now - last_expire_ms_ > 1000) {
    last_expire_ms_ = now;
    dg_reassembler_.Expire(now, 10000);
  }
}

void Connection::StartNextConnect(int64_t now) {
  if (next_candidate_ >= remote_candidates_.size()) next_candidate_ = 0;
  const Candidate c = remote_candidates_[next_candidate_++];
  uint16_t port = 0;
  int fd = BindInRange(SOCK_STREAM, bind_ip_, config_.min_port, config_.max_port, 0, &port);
  if (fd < 0) {
    CLOG(kError, "no stream socket for connecting in port range");
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to = MakeAddress(c.ip, c.tcp_port);
  CLOG(kInfo, "connecting from port " << port << " to " << c.ip << ":" << c.tcp_port);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (r != 0 && errno != EINPROGRESS) {
    CLOG(kInfo, "connect to " << c.ip << ":" << c.tcp_port << " failed: " << std::strerror(errno));
    close(fd);
    return;
  }
  link_fd_ = fd;
  link_peer_ = to;
  link_ = LinkState::kConnecting;
  attempt_started_ms_ = now;
}

void Connection::OnConnectWritable(int64_t now) {
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(link_fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    CLOG(kInfo, "connect to " << AddressIp(link_peer_) << ":" << AddressPort(link_peer_)
                              << " failed: " << std::strerror(err));
    close(link_fd_);
    link_fd_ = -1;
    link_ = LinkState::kNone;
    return;
  }
  link_ = LinkState::kHelloSent;
  uint8_t theirs[16], ours[16];
  TokenBytes(remote_desc_->token, theirs);
  TokenBytes(local_token_, ours);
  std::string hello;
  ByteWriter w(&hello);
  w.Bytes(theirs, 16);
  w.Bytes(ours, 16);
  QueueFrame(FrameType::kHello, hello);
  last_recv_ms_ = now;
}

void Connection::OnListenReadable(int64_t now) {
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (incoming_.size() >= 8 || link_ == LinkState::kEstablished) {
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Incoming in;
    in.fd = fd;
    in.from = from;
    in.accepted_ms = now;
    incoming_.push_back(std::move(in));
    CLOG(kInfo, "incoming connection from " << AddressIp(from) << ":" << AddressPort(from));
  }
}

void Connection::OnIncomingReadable(Incoming& in, int64_t now) {
  uint8_t buf[256];
  ssize_t n = recv(in.fd, buf, sizeof buf, 0);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    close(in.fd);
    in.fd = -1;
    return;
  }
  in.reader.Append(buf, static_cast<size_t>(n));
  FrameType type;
  std::string payload;
  bool bad = false;
  if (!in.hello && in.reader.Next(&type, &payload, &bad)) {
    uint8_t ours[16];
    TokenBytes(local_token_, ours);
    if (type != FrameType::kHello || payload.size() != 32 || std::memcmp(payload.data(), ours, 16) != 0) {
      CLOG(kWarning, "incoming connection from " << AddressIp(in.from)
                                                 << " does not know this session; dropped");
      close(in.fd);
      in.fd = -1;
      return;
    }
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 16; i < 32; ++i) {
      uint8_t b = static_cast<uint8_t>(payload[i]);
      in.sender_token.push_back(kHex[b >> 4]);
      in.sender_token.push_back(kHex[b & 0xf]);
    }
    in.hello = true;
  }
  if (bad || in.reader.buffered() > 64 * 1024) {
    close(in.fd);
    in.fd = -1;
    return;
  }
  if (in.hello && remote_desc_) TryAdoptIncoming(in, now);
}

bool Connection::TryAdoptIncoming(Incoming& in, int64_t now) {
  if (in.sender_token != remote_desc_->token || !IsNamedTcpSource(in.from)) {
    // Either not our peer, or a source the peer has not named (yet): wait for candidates until
    // the incoming timeout, then drop.
    if (in.sender_token != remote_desc_->token) {
      CLOG(kWarning, "incoming connection from " << AddressIp(in.from) << " has another token; dropped");
      close(in.fd);
      in.fd = -1;
    }
    return false;
  }
  if (link_ == LinkState::kEstablished) {
    close(in.fd);
    in.fd = -1;
    return false;
  }
  link_fd_ = in.fd;
  link_peer_ = in.from;
  link_reader_ = std::move(in.reader);
  in.fd = -1;
  uint8_t ours[16];
  TokenBytes(local_token_, ours);
  QueueFrame(FrameType::kHelloAck, std::string(reinterpret_cast<char*>(ours), 16));
  Established(now);
  // Frames that came right behind the hello.
  FrameType type;
  std::string payload;
  bool bad = false;
  while (link_fd_ >= 0 && link_reader_.Next(&type, &payload, &bad)) HandleFrame(type, payload, now);
  return true;
}

void Connection::Established(int64_t now) {
  link_ = LinkState::kEstablished;
  last_recv_ms_ = now;
  last_ping_ms_ = 0;
  lost_since_ms_ = 0;
  listening_ = false;
  for (auto& in : incoming_) {
    if (in.fd >= 0) close(in.fd);
    in.fd = -1;
  }
  uint8_t theirs[16];
  TokenBytes(remote_desc_->token, theirs);
  size_t max_datagram = static_cast<size_t>(std::clamp(config_.mtu, 576, 65535)) - 28;
  dg_sender_ = std::make_unique<DatagramSender>(
      std::string(reinterpret_cast<char*>(theirs), kDatagramKeyBytes), max_datagram);
  udp_checks_started_ms_ = now;
  CLOG(kInfo, "connected to " << AddressIp(link_peer_) << ":" << AddressPort(link_peer_));
  RememberLocalAddress(link_fd_);
  SetState(rtc::kConnectionConnected);
  if (on_ice_type_) {
    auto cb = on_ice_type_;
    Emit([cb] { cb(rtc::IceType::kHost); });
  }
}

void Connection::RememberLocalAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  rtc::LocalAddress addr;
  addr.type = 1;
  addr.port = AddressPort(a);
  addr.ip = AddressIp(a);
  Emit([this, addr] { observer_->OnLocalAddressChanged(addr); });
}

void Connection::LinkLost(const char* why, int64_t now) {
  CLOG(kWarning, "link to the far end lost: " << why);
  if (link_fd_ >= 0) close(link_fd_);
  link_fd_ = -1;
  link_ = LinkState::kNone;
  out_.clear();
  out_offset_ = 0;
  if (state_ == rtc::kConnectionConnected || state_ == rtc::kConnectionDisconnected) {
    if (state_ == rtc::kConnectionConnected) lost_since_ms_ = now;
    SetState(rtc::kConnectionDisconnected);
  }
}

void Connection::OnLinkReadable(int64_t now) {
  uint8_t buf[65536];
  for (int rounds = 0; rounds < 64 && link_fd_ >= 0; ++rounds) {
    ssize_t n = recv(link_fd_, buf, sizeof buf, 0);
    if (n == 0) {
      LinkLost("closed by the far end", now);
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      LinkLost(std::strerror(errno), now);
      return;
    }
    link_recv_bytes_ += static_cast<uint64_t>(n);
    last_recv_ms_ = now;
    link_reader_.Append(buf, static_cast<size_t>(n));
    FrameType type;
    std::string payload;
    bool bad = false;
    while (link_fd_ >= 0 && link_reader_.Next(&type, &payload, &bad)) HandleFrame(type, payload, now);
    if (bad) {
      LinkLost("malformed frame", now);
      return;
    }
  }
  if (state_ == rtc::kConnectionDisconnected && link_ == LinkState::kEstablished) {
    lost_since_ms_ = 0;
    SetState(rtc::kConnectionConnected);
  }
}

void Connection::HandleFrame(FrameType type, std::string& payload, int64_t now) {
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  ByteReader r(p, payload.size());
  switch (type) {
    case FrameType::kHelloAck: {
      uint8_t theirs[16];
      TokenBytes(remote_desc_->token, theirs);
      if (link_ != LinkState::kHelloSent || payload.size() != 16 ||
          std::memcmp(payload.data(), theirs, 16) != 0) {
        LinkLost("answer from a party that is not the far end", now);
        return;
      }
      Established(now);
      return;
    }
    case FrameType::kPing:
      QueueFrame(FrameType::kPong, payload);
      return;
    case FrameType::kPong: {
      uint64_t sent = r.U64();
      if (!r.ok()) return;
      double rtt = static_cast<double>(NowUs() - sent) / 1000.0;
      srtt_ms_ = srtt_ms_ == 0 ? rtt : 0.875 * srtt_ms_ + 0.125 * rtt;
      return;
    }
    case FrameType::kData: {
      if (link_ != LinkState::kEstablished) return;
      std::string label;
      if (!r.ShortText(&label)) return;
      std::string message(reinterpret_cast<const char*>(r.position()), r.remaining());
      auto& counters = channels_[label].counters;
      if (channels_.size() > 1024) channels_.erase(label);  // refuse unbounded label sets
      counters.recv_messages++;
      counters.recv_bytes += message.size();
      total_.recv_messages++;
      total_.recv_bytes += message.size();
      Emit([this, label, message] {
        observer_->ReceivedDataMessage(label, reinterpret_cast<const uint8_t*>(message.data()),
                                       static_cast<uint32_t>(message.size()));
      });
      return;
    }
    case FrameType::kKeyFrameRequest: {
      uint32_t ssrc = r.U32();
      if (!r.ok()) return;
      media_->RequestKeyFrame(ssrc);
      Emit([this, ssrc] { observer_->OnRequestPLI(ssrc); });
      return;
    }
    case FrameType::kMedia:
      if (link_ == LinkState::kEstablished) HandleMedia(payload, now);
      return;
    default:
      CLOG(kWarning, "unknown frame type " << static_cast<int>(type) << " ignored");
      return;
  }
}

void Connection::OnUdpReadable(int64_t now) {
  uint8_t buf[65536];
  uint8_t ours[16];
  TokenBytes(local_token_, ours);
  for (int rounds = 0; rounds < 256; ++rounds) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    // Only datagrams from an address the far end named, carrying our token, are looked at.
    if (!remote_desc_ || !IsNamedUdp(from)) continue;
    if (static_cast<size_t>(n) < 1 + kDatagramKeyBytes ||
        std::memcmp(buf + 1, ours, kDatagramKeyBytes) != 0) {
      continue;
    }
    udp_recv_bytes_ += static_cast<uint64_t>(n);
    ByteReader r(buf + 1 + kDatagramKeyBytes, static_cast<size_t>(n) - 1 - kDatagramKeyBytes);
    uint8_t theirs[16];
    TokenBytes(remote_desc_->token, theirs);
    switch (static_cast<DatagramType>(buf[0])) {
      case DatagramType::kCheck: {
        std::string dg;
        ByteWriter w(&dg);
        w.U8(static_cast<uint8_t>(DatagramType::kCheckAck));
        w.Bytes(theirs, kDatagramKeyBytes);
        w.Bytes(r.position(), r.remaining());
        SendDatagram(dg, from);
        break;
      }
      case DatagramType::kCheckAck: {
        uint64_t sent = r.U64();
        if (!r.ok()) break;
        if (!udp_peer_) {
          udp_peer_ = from;
          CLOG(kInfo, "datagram path to " << AddressIp(from) << ":" << AddressPort(from));
        } else if (!SameAddress(*udp_peer_, from)) {
          break;
        }
        double rtt = static_cast<double>(NowUs() - sent) / 1000.0;
        udp_rtt_ms_ = udp_rtt_ms_ == 0 ? rtt : 0.875 * udp_rtt_ms_ + 0.125 * rtt;
        for (auto& c : udp_checks_) {
          if (c.first == sent) c.second = true;
        }
        break;
      }
      case DatagramType::kFragment: {
        std::string label;
        r.ShortText(&label);
        uint32_t id = r.U32();
        uint16_t index = r.U16();
        uint16_t count = r.U16();
        if (!r.ok() || label.empty()) break;
        std::string ack;
        ByteWriter w(&ack);
        w.U8(static_cast<uint8_t>(DatagramType::kAck));
        w.Bytes(theirs, kDatagramKeyBytes);
        w.ShortText(label);
        w.U32(id);
        w.U16(index);
        std::vector<DatagramReassembler::Message> whole;
        if (!dg_reassembler_.OnFragment(label, id, index, count, r.position(), r.remaining(), now,
                                        &whole)) {
          break;
        }
        SendDatagram(ack, from);
        for (auto& m : whole) {
          if (channels_.size() > 1024 && !channels_.count(m.label)) continue;
          auto& counters = channels_[m.label].counters;
          counters.recv_messages++;
          counters.recv_bytes += m.bytes.size();
          total_.recv_messages++;
          total_.recv_bytes += m.bytes.size();
          std::string lbl = m.label, bytes = std::move(m.bytes);
          Emit([this, lbl, bytes] {
            observer_->ReceivedDataMessage(lbl, reinterpret_cast<const uint8_t*>(bytes.data()),
                                           static_cast<uint32_t>(bytes.size()));
          });
        }
        break;
      }
      case DatagramType::kAck: {
        std::string label;
        r.ShortText(&label);
        uint32_t id = r.U32();
        uint16_t index = r.U16();
        if (r.ok() && dg_sender_) dg_sender_->OnAck(label, id, index);
        break;
      }
      default:
        break;
    }
  }
}

bool Connection::QueueFrame(FrameType type, const std::string& payload) {
  return QueueFrame(type, std::string(), payload.data(), payload.size());
}

bool Connection::QueueFrame(FrameType type, const std::string& head, const void* body,
                            size_t body_size) {
  if (link_fd_ < 0) return false;
  if (out_offset_ > 0 && out_offset_ == out_.size()) {
    out_.clear();
    out_offset_ = 0;
  }
  out_ += FrameHeader(type, static_cast<uint32_t>(head.size() + body_size));
  out_ += head;
  if (body_size) out_.append(static_cast<const char*>(body), body_size);
  FlushLink();
  return true;
}

void Connection::FlushLink() {
  while (link_fd_ >= 0 && out_offset_ < out_.size()) {
    ssize_t n = send(link_fd_, out_.data() + out_offset_, out_.size() - out_offset_,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      LinkLost(std::strerror(errno), NowMs());
      return;
    }
    out_offset_ += static_cast<size_t>(n);
    link_sent_bytes_ += static_cast<uint64_t>(n);
  }
  if (out_offset_ == out_.size()) {
    out_.clear();
    out_offset_ = 0;
  } else if (out_offset_ > 4 * 1024 * 1024) {
    out_.erase(0, out_offset_);
    out_offset_ = 0;
  }
  if (link_fd_ >= 0 && out_offset_ < out_.size() && std::this_thread::get_id() != thread_id_) {
    Wake();  // the network thread waits for the socket to drain
  }
  CheckThreshold();
}

void Connection::CheckThreshold() {
  size_t buffered = out_.size() - out_offset_;
  size_t threshold = static_cast<size_t>(std::max(1, config_.send_threshold_kb)) * 1024;
  if (!above_threshold_ && buffered > threshold) {
    above_threshold_ = true;
    uint32_t t = static_cast<uint32_t>(threshold);
    uint32_t b = static_cast<uint32_t>(std::min<size_t>(buffered, UINT32_MAX));
    CLOG(kInfo, "send buffer above threshold " << t << ": " << b);
    Emit([this, t, b] { observer_->OnDataChannelSendThreshold(t, b); });
  } else if (above_threshold_ && buffered <= threshold / 2) {
    above_threshold_ = false;
  }
}

void Connection::SendDatagram(const std::string& datagram, const sockaddr_in& to) {
  ssize_t n = sendto(udp_fd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n > 0) udp_sent_bytes_ += static_cast<uint64_t>(n);
}

void Connection::CloseSockets() {
  for (int* fd : {&udp_fd_, &listen_fd_, &link_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  for (auto& in : incoming_) {
    if (in.fd >= 0) close(in.fd);
    in.fd = -1;
  }
  incoming_.clear();
  link_ = LinkState::kNone;
}

}  // namespace nodrix
