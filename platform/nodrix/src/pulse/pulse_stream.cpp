/*
 * Records and plays 16-bit samples through libpulse streams. Make opens a connection and creates
 * the stream, the Open of Capture or Playout sets callbacks and buffer sizes and connects it to
 * the device, and WaitReady blocks until it runs. Captured data then arrives in OnRead on the loop
 * thread and leaves in fixed blocks, while playout data is pushed in by the thread that calls
 * Write. The loop lock guards lost_ and started_, which both sides use.
 */
#include "pulse/pulse_stream.h"

#include <cstring>

#include "log.h"
#include "pulse/pulse_connection.h"

namespace nodrix {
namespace pulse {
namespace {

// Counts whole sample frames: 48000 Hz, 2 channels and 10 ms give 48 * 10 * 2 * 2 = 1920 bytes.
uint32_t Bytes(int rate, int channels, int ms) {
  return static_cast<uint32_t>(rate / 1000 * ms * channels * static_cast<int>(sizeof(int16_t)));
}

}  // namespace

Stream::~Stream() { Close(); }

void Stream::Close() {
  if (!connection_) return;
  {
    Connection::Lock lock(*connection_);
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // The handler set in Make holds a pointer to this stream.
    connection_->OnBroken(nullptr);
  }
  connection_.reset();  // ends the loop thread: no callback of this stream runs after this
}

bool Stream::Make(const char* what, int rate, int channels, LostFn on_lost, std::string* error) {
  rate_ = rate;
  channels_ = channels;
  on_lost_ = std::move(on_lost);
  connection_ = Connection::Open(what, kConnectTimeoutMs, error);
  if (!connection_) return false;
  Connection::Lock lock(*connection_);
  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), static_cast<uint8_t>(channels)};
  stream_ = pa_stream_new(connection_->context(), what, &spec, nullptr);
  if (!stream_) {
    *error = connection_->LastError();
    return false;
  }
  pa_stream_set_state_callback(stream_, &Stream::OnState, this);
  connection_->OnBroken(
      [this](const std::string& reason) { Lost("sound server connection lost: " + reason); });
  return true;
}

bool Stream::WaitReady(std::string* error) {
  const bool ready = connection_->Wait(
      [&] { return pa_stream_get_state(stream_) == PA_STREAM_READY || lost_; }, kConnectTimeoutMs);
  // Wait also returns true on a loss, so lost_ is checked again. started_ is set with the loop
  // still locked: a loss before this point is reported through error, a later one through
  // on_lost_.
  if (ready && !lost_) {
    started_ = true;
    return true;
  }
  const pa_stream_state_t state = pa_stream_get_state(stream_);
  *error = PA_STREAM_IS_GOOD(state) && connection_->alive()
               ? "the device did not start within " + std::to_string(kConnectTimeoutMs) + " ms"
               : connection_->LastError();
  return false;
}

void Stream::OnState(pa_stream* s, void* userdata) {
  auto* self = static_cast<Stream*>(userdata);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
    // A device unloaded or removed kills its streams (they are not moved: PA_STREAM_DONT_MOVE).
    self->Lost(self->connection_->LastError());
  }
  self->connection_->Signal();
}

void Stream::Lost(const std::string& reason) {
  // A broken connection can lead here twice, through OnBroken and through the stream's own state
  // change; the first reason wins.
  if (lost_) return;
  lost_ = true;
  if (started_ && on_lost_) on_lost_(reason);  // a failed open is reported by Open
}

std::unique_ptr<Capture> Capture::Open(const std::string& source, int rate, int channels, int block_samples,
                                       BlockFn on_block, LostFn on_lost, std::string* error) {
  std::unique_ptr<Capture> c(new Capture);
  c->on_block_ = std::move(on_block);
  // Values count every channel: 480 samples of 2 channels make a block of 960. It must be above 0,
  // as the loop in OnRead advances by it.
  c->block_values_ = static_cast<size_t>(block_samples) * channels;
  if (!c->Make("nodrix microphone", rate, channels, std::move(on_lost), error)) return nullptr;
  Connection::Lock lock(*c->connection_);
  // Set before connecting, so that no data is missed. Blocks may arrive before Open has returned,
  // because WaitReady lets go of the lock while it waits.
  pa_stream_set_read_callback(c->stream_, &Capture::OnRead, c.get());
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
  attr.fragsize = Bytes(rate, channels, 10);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(c->stream_, source.c_str(), &attr, flags) < 0 || !c->WaitReady(error)) {
    if (error->empty()) *error = c->connection_->LastError();
    return nullptr;
  }
  return c;
}

void Capture::OnRead(pa_stream* s, size_t, void* userdata) {
  auto* self = static_cast<Capture*>(userdata);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    // Zero bytes means there is nothing to read, and libpulse then forbids pa_stream_drop. Null
    // data with a length is a hole, filled below.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    const size_t values = bytes / sizeof(int16_t);
    if (data) {
      const auto* pcm = static_cast<const int16_t*>(data);
      self->pending_.insert(self->pending_.end(), pcm, pcm + values);
    } else {
      self->pending_.resize(self->pending_.size() + values, 0);  // a hole in the recording: silence
    }
    // The peeked memory is valid only until this drop, hence the copy into pending_.
    pa_stream_drop(s);
  }
  size_t used = 0;
  // With blocks of 960 values and 2200 pending, two blocks go out, used ends at 1920 and 280
  // values wait for the next call. Erasing once after the loop moves that rest only once.
  while (self->pending_.size() - used >= self->block_values_) {
    self->on_block_(self->pending_.data() + used, static_cast<int>(self->block_values_ / self->channels_));
    used += self->block_values_;
  }
  self->pending_.erase(self->pending_.begin(), self->pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

std::unique_ptr<Playout> Playout::Open(const std::string& sink, int rate, int channels, int buffer_ms,
                                       LostFn on_lost, std::string* error) {
  std::unique_ptr<Playout> p(new Playout);
  if (!p->Make("nodrix playout", rate, channels, std::move(on_lost), error)) return nullptr;
  Connection::Lock lock(*p->connection_);
  // The writer keeps the buffer at its target length as the device plays it, so the latency is
  // the target's (the server sets the device's share of it); playing starts, and starts again
  // after running dry, with half of it buffered. Requests come in 10 ms steps.
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  // At 48000 Hz, 2 channels and a buffer_ms of 40, tlength is 7680 bytes, prebuf 3840 and minreq
  // 1920.
  attr.tlength = Bytes(rate, channels, buffer_ms);
  attr.prebuf = Bytes(rate, channels, buffer_ms / 2);
  attr.minreq = Bytes(rate, channels, 10);
  pa_stream_set_underflow_callback(p->stream_, &Playout::OnUnderflow, p.get());
  // The two timing flags keep the latency that LatencyMs reads current without a request to the
  // server on each call.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                     PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  if (pa_stream_connect_playback(p->stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0 ||
      !p->WaitReady(error)) {
    if (error->empty()) *error = p->connection_->LastError();
    return nullptr;
  }
  return p;
}

// Counts on the loop thread while Underruns reads without the lock, hence the atomic.
void Playout::OnUnderflow(pa_stream*, void* userdata) { static_cast<Playout*>(userdata)->underruns_++; }

bool Playout::Write(const int16_t* pcm, int samples) {
  Connection::Lock lock(*connection_);
  if (lost_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  const size_t bytes = static_cast<size_t>(samples) * channels_ * sizeof(int16_t);
  const size_t writable = pa_stream_writable_size(stream_);
  // A block that does not fit whole is dropped, not cut. The value -1 is libpulse's error result
  // and would otherwise pass for plenty of room.
  if (writable == static_cast<size_t>(-1) || writable < bytes) return false;
  // Without a free callback libpulse copies pcm, so the caller may reuse it on return.
  return pa_stream_write(stream_, pcm, bytes, nullptr, 0, PA_SEEK_RELATIVE) == 0;
}

int Playout::WritableSamples() {
  Connection::Lock lock(*connection_);
  if (lost_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return -1;
  const size_t writable = pa_stream_writable_size(stream_);
  if (writable == static_cast<size_t>(-1)) return -1;
  return static_cast<int>(writable / (static_cast<size_t>(channels_) * sizeof(int16_t)));
}

int Playout::LatencyMs() {
  Connection::Lock lock(*connection_);
  if (lost_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return -1;
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream_, &usec, &negative) != 0) return -1;
  return negative ? 0 : static_cast<int>(usec / 1000);
}

}  // namespace pulse
}  // namespace nodrix
