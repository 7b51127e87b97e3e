// The far end's identity and the end of a connection. The certificate the far end shows in the DTLS
// handshake must match a fingerprint of its description; until it does, nothing it sends reaches the
// owner and nothing of ours leaves. A connection that failed (that identity refused, ICE failed, the
// far end silent or gone) takes nothing more in and lets nothing out; its transport ends as at Close:
// the far end gets a DTLS close_notify, and the ICE agent gives back its TURN allocations.
#include <nice/agent.h>

#include <condition_variable>
#include <thread>

#include "log.h"
#include "webrtc/connection_parts.h"
#include "webrtc/dtls_fingerprint.h"
#include "webrtc/gst_runtime.h"

#define CLOG(level, stream_expr) NLOG_AT(level, config_.log_severity, this, stream_expr)

namespace nodrix {
namespace {

constexpr gint kDtlsStateConnecting = 3, kDtlsStateConnected = 4;  // the DTLS elements' "connection-state"
constexpr int64_t kHandshakeWaitMs = 1000;
constexpr int64_t kCloseNotifyWaitMs = 500;  // for the close_notify to leave
constexpr int64_t kHeardLatelyMs = 1000;
constexpr int64_t kTurnReleaseWaitMs = 2000;  // for the TURN server to confirm the deallocations

std::string FactoryName(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory ? GST_OBJECT_NAME(factory) : "";
}

// Every element of the pipeline made by the factory, referenced.
std::vector<GstElement*> ElementsOf(GstElement* pipeline, const char* factory) {
  std::vector<GstElement*> out;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (FactoryName(element) == factory) out.push_back(GST_ELEMENT(gst_object_ref(element)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return out;
}

// What waits for the ICE agent's answer; the answer may come after the wait gave up.
struct IceRelease {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void OnIceReleased(GObject*, GAsyncResult*, gpointer data) {
  auto* release = static_cast<std::shared_ptr<IceRelease>*>(data);
  {
    std::lock_guard<std::mutex> lock((*release)->mu);
    (*release)->done = true;
  }
  (*release)->cv.notify_all();
  delete release;
}

}  // namespace

void Connection::OnPeerCertificate(const std::string& pem) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || identity_ == kIdentityRefused) return;
  if (remote_fingerprints_.empty()) {
    // The far end answered and began the handshake before its answer reached us: the certificate
    // waits for the description (nothing is delivered or sent meanwhile).
    CLOG(kInfo, "the far end's DTLS certificate came before its description: checked once that comes");
    pending_pem_ = pem;
    return;
  }
  std::string why;
  bool matches = true;
  for (const auto& fingerprints : remote_fingerprints_) {
    matches = matches && CertificateMatches(pem, fingerprints, &why);
  }
  if (matches) {
    peer_pem_ = pem;
    if (identity_.exchange(kIdentityVerified) != kIdentityVerified) {
      CLOG(kInfo, "the far end's DTLS certificate matches the fingerprint of its description");
    }
  } else {
    identity_ = kIdentityRefused;
    CLOG(kError, "DTLS identity of the far end refused, connection failed: " << why);
  }
  UpdateState();
}

// A fallback for a handshake whose certificate did not come through OnPeerCertificate.
void Connection::CheckIdentityNow() {
  GstElement* pipeline = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !pipeline_ || identity_ != kIdentityUnknown) return;
    pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
  }
  std::string pem;
  for (GstElement* dec : ElementsOf(pipeline, "dtlsdec")) {
    gchar* text = nullptr;
    g_object_get(dec, "peer-pem", &text, nullptr);
    if (text && pem.empty()) pem = text;
    g_free(text);
    gst_object_unref(dec);
  }
  gst_object_unref(pipeline);
  if (!pem.empty()) OnPeerCertificate(pem);
}

void Connection::OnDtlsEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || ended_) return;
  CLOG(kWarning, "the far end ended the DTLS session: connection failed");
  dtls_ended_ = true;
  UpdateState();
}

// mu_ held; the state is failed. The far end is told at once when it was heard lately; else when it
// is heard again (a cut network that comes back), so that what we tell it is not lost in the cut.
void Connection::EndLocked() {
  if (ended_.exchange(true) || closed_) return;
  if (NowMs() - last_rx_ms_.load() <= kHeardLatelyMs) {
    StartEndLocked();
  } else {
    CLOG(kInfo, "the far end is told of the end once it is heard again");
    farewell_pending_ = true;
  }
}

void Connection::StartEndLocked() {
  if (closed_ || end_thread_.joinable()) return;
  end_thread_ = std::thread([this] { EndTransport(); });
}

void Connection::OnHeardAfterEnd() {
  if (!farewell_pending_.exchange(false)) return;
  std::lock_guard<std::mutex> lock(mu_);
  StartEndLocked();
}

void Connection::EndTransport() {
  if (transport_ended_.exchange(true)) return;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pipeline_) pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
    if (webrtc_) webrtc = GST_ELEMENT(gst_object_ref(webrtc_));
  }
  if (pipeline) SendCloseNotify(pipeline);
  if (webrtc) ReleaseIceServers(webrtc);
  if (pipeline && channel_flood_) {
    // What the far end's channels cost goes now, not at Close: the SCTP decoder takes no more
    // packets (each would make a channel), then the pipeline stops.
    QuietSctp();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    CLOG(kInfo, "pipeline stopped: the far end's data channels are released");
  }
  if (webrtc) gst_object_unref(webrtc);
  if (pipeline) gst_object_unref(pipeline);
}

// An end of stream into a DTLS encoder makes it send close_notify; once that has left, the far end
// knows the session is over instead of waiting for its consent checks to fail.
void Connection::SendCloseNotify(GstElement* pipeline) {
  const uint64_t before = tx_packets_.load();
  bool sent = false;
  const std::vector<GstElement*> encoders = ElementsOf(pipeline, "dtlsenc");
  // A handshake under way (the far end's certificate is checked in the middle of it) ends first.
  const int64_t handshake_until = NowMs() + kHandshakeWaitMs;
  auto handshaking = [&] {
    for (GstElement* enc : encoders) {
      gint state = 0;
      g_object_get(enc, "connection-state", &state, nullptr);
      if (state == kDtlsStateConnecting) return true;
    }
    return false;
  };
  while (handshaking() && NowMs() < handshake_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (GstElement* enc : encoders) {
    gint state = 0;
    g_object_get(enc, "connection-state", &state, nullptr);
    GstIterator* it = gst_element_iterate_sink_pads(enc);
    GValue item = G_VALUE_INIT;
    if (state == kDtlsStateConnected && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      sent = gst_pad_send_event(GST_PAD(g_value_get_object(&item)), gst_event_new_eos()) || sent;
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    gst_object_unref(enc);
  }
  const int64_t until = NowMs() + kCloseNotifyWaitMs;
  while (sent && tx_packets_.load() == before && NowMs() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// libnice deletes the agent's TURN allocations only when asked before the agent goes. It answers
// in the main context of the thread that asked: the GLib thread, which runs for as long as the process.
void Connection::ReleaseIceServers(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  gst_object_unref(ice);
  if (!agent) return;
  auto release = std::make_shared<IceRelease>();
  gst::Invoke([agent, release] {
    nice_agent_close_async(NICE_AGENT(agent), OnIceReleased, new std::shared_ptr<IceRelease>(release));
    g_object_unref(agent);
  });
  std::unique_lock<std::mutex> lock(release->mu);
  if (!release->cv.wait_for(lock, std::chrono::milliseconds(kTurnReleaseWaitMs),
                            [&] { return release->done; })) {
    CLOG(kWarning, "the ICE agent did not confirm the end of its TURN allocations in time");
  }
}

}  // namespace nodrix
