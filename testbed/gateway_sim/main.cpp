// The gateway simulator of the testbed: a field gateway's media side in a room. Control endpoint and
// options: README.md beside this file.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "clip_switch.h"
#include "control_fields.h"
#include "control_server.h"
#include "dtls_warm_up.h"
#include "gateway.h"
#include "link_warm_up.h"
#include "message_hub.h"
#include "mqtt_side.h"
#include "p2p_gateway.h"
#include "rtc/peer_connection_interface.h"

namespace {

// Splits the comma-separated ids into channels and numbers the SSRCs in one running series per
// kind, so channels keep the order of the option. The default "track_video0,track_audio0" gives a
// video channel with SSRC 1000 and an audio channel with SSRC 2000; a second video id would get
// 1001.
std::vector<gateway::Channel> ParseChannels(const std::string& text) {
  std::vector<gateway::Channel> out;
  std::istringstream in(text);
  std::string id;
  uint32_t video_ssrc = 1000, audio_ssrc = 2000;
  while (std::getline(in, id, ',')) {
    // "a,,b" gives two channels. A text of commas alone gives none, which main then refuses with
    // the usage text.
    if (id.empty()) continue;
    gateway::Channel c;
    c.id = id;
    // The id alone decides the kind: "audio" in lower case anywhere in it makes kind 0, and
    // everything else counts as video.
    c.kind = id.find("audio") != std::string::npos ? 0 : 1;
    c.ssrc = c.kind == 0 ? audio_ssrc++ : video_ssrc++;
    out.push_back(c);
  }
  return out;
}

using gateway::json;

std::pair<int, std::string> Reply(int status, const json& body) { return {status, body.dump()}; }

// Answers the requests that the route in main has not given to the clip switch, the message hub or
// the peer-to-peer side. The port is passed in because it is known only once the control server
// listens.
std::pair<int, std::string> Control(gateway::Gateway& gw, uint16_t port, const std::string& method,
                                    const std::string& path, const std::string& text) {
  // With the last argument false, the parser returns a discarded value for bad text instead of
  // throwing. A missing body counts as an empty object, so a plain POST runs on the default of
  // each field.
  json body = text.empty() ? json::object() : json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return Reply(400, {{"ok", false}, {"error", "body is not a JSON object"}});
  if (method == "GET" && path == "/health") {
    return Reply(200, {{"ok", true}, {"joined", gw.joined()}, {"control_port", port}});
  }
  if (method == "GET" && path == "/records") {
    json out = gw.journal().Snapshot();
    out["state"] = gw.Describe();
    return Reply(200, out);
  }
  // Both GET requests are handled above, so a GET on /reset or /drop ends here and changes
  // nothing.
  if (method != "POST") return Reply(404, {{"ok", false}, {"error", "unknown request"}});
  if (path == "/reset") {
    gw.journal().Reset();
    return Reply(200, {{"ok", true}});
  }
  if (path == "/echo") {
    gw.SetEcho(gateway::Field(body, "on", true));
    return Reply(200, {{"ok", true}});
  }
  if (path == "/send") {
    std::string bytes;
    if (!gateway::FromHex(gateway::Field(body, "hex", std::string()), &bytes)) {
      return Reply(400, {{"ok", false}, {"error", "hex is not hex"}});
    }
    // A failed send is still status 200: the caller reads "result", where 0 is success and 1 means
    // that the user has no link in that direction.
    int rc = gw.SendData(gateway::Field(body, "user", std::string()),
                         gateway::Field(body, "direction", std::string("sub")),
                         gateway::Field(body, "label", std::string()), bytes);
    return Reply(200, {{"ok", rc == 0}, {"result", rc}});
  }
  if (path == "/drop") {
    // Without "direction" both links of the user are closed. Finding none is no error: the answer
    // is ok with count 0.
    int n = gw.Drop(gateway::Field(body, "user", std::string()),
                    gateway::Field(body, "direction", std::string()));
    return Reply(200, {{"ok", true}, {"count", n}});
  }
  if (path == "/announce") {
    bool ok =
        gw.Announce(gateway::Field(body, "channel", std::string()), gateway::Field(body, "publish", true));
    return Reply(ok ? 200 : 404, {{"ok", ok}});
  }
  return Reply(404, {{"ok", false}, {"error", "unknown request"}});
}

// Applies the same body rule as Control, then leaves both the status and the answer to the
// peer-to-peer side.
std::pair<int, std::string> P2PControl(gateway::P2PGateway& p2p, const std::string& method,
                                       const std::string& path, const std::string& text) {
  json body = text.empty() ? json::object() : json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return Reply(400, {{"ok", false}, {"error", "body is not a JSON object"}});
  const std::pair<int, json> out = p2p.Control(method, path, body);
  return Reply(out.first, out.second);
}

}  // namespace

// Starts the parts in the order in which they depend on each other, waits for a stop signal, then
// stops them. Exit code 2 means bad options, 1 a part that could not start, and 0 a stop by
// signal.
int main(int argc, char** argv) {
  gateway::GatewaySettings settings;
  std::string file_path, channels = "track_video0,track_audio0";
  int control_port = 0;
  std::string mqtt_host = "127.0.0.1", version_tag = "tag_gateway2.3.0_r171";
  int mqtt_port = 0, offset_period_ms = 0, clock_skew_ms = 0;
  gateway::P2PSettings p2p_settings;
  bool p2p = false;
  // Options come as name and value pairs, hence the step of two. When a name is given twice, the
  // later value overwrites the earlier one.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--room-url")
      settings.room_url = value;
    else if (key == "--room-id")
      settings.room_id = value;
    else if (key == "--user-id")
      settings.user_id = value;
    else if (key == "--control-port")
      control_port = std::atoi(value.c_str());
    else if (key == "--file")
      file_path = value;
    else if (key == "--channels")
      channels = value;
    else if (key == "--record-dir")
      settings.link.record_dir = value;
    else if (key == "--media-server")
      settings.media_server = value;
    else if (key == "--min-port")
      settings.link.min_port = static_cast<uint16_t>(std::atoi(value.c_str()));
    else if (key == "--max-port")
      settings.link.max_port = static_cast<uint16_t>(std::atoi(value.c_str()));
    else if (key == "--mqtt-host")
      mqtt_host = value;
    else if (key == "--mqtt-port")
      mqtt_port = std::atoi(value.c_str());
    else if (key == "--version-tag")
      version_tag = value;
    else if (key == "--offset-period-ms")
      offset_period_ms = std::atoi(value.c_str());
    else if (key == "--clock-skew-ms")
      clock_skew_ms = std::atoi(value.c_str());
    else if (key == "--p2p")
      p2p = gateway::ParseP2PStreams(value, &p2p_settings);
    else if (key == "--p2p-offset")
      p2p_settings.offset_ms = std::atoll(value.c_str());
    else if (key == "--relay-turn")
      settings.link.relay_turn = value;
    else {
      std::cerr << "gateway_sim: unknown option " << key << std::endl;
      return 2;
    }
  }
  settings.channels = ParseChannels(channels);
  if (!settings.link.relay_turn
           .empty()) {  // the TURN credential comes from the environment, never the command line
    const char* user = std::getenv("KELO_TURN_USER");
    const char* password = std::getenv("KELO_TURN_PASSWORD");
    // getenv returns null for an unset variable, and a std::string must not be built from null, so
    // unset becomes empty.
    settings.link.turn_user = user ? user : "";
    settings.link.turn_password = password ? password : "";
  }
  // The port range is checked while the number is still an int: cast to uint16_t first, 65536
  // would turn into 0. Port 0 itself is accepted, and the port in use is read back from the
  // control server later.
  if (settings.room_url.empty() || settings.room_id.empty() || settings.user_id.empty() ||
      file_path.empty() || settings.channels.empty() || control_port < 0 || control_port > 65535) {
    std::cerr
        << "usage: gateway_sim --room-url URL --room-id ROOM --user-id USER --file MKV [--control-port P]"
           " [--channels a,b] [--record-dir D] [--media-server NAME] [--min-port N --max-port M]"
           " [--mqtt-host H --mqtt-port P] [--version-tag T] [--offset-period-ms N] [--clock-skew-ms S]"
           " [--relay-turn HOST:PORT]"
        << std::endl;
    return 2;
  }
  // The links, the clip switch and the gateways keep a pointer to this object, so it is declared
  // before them and destroyed after them.
  gateway::MediaFile file;
  std::string error;
  if (!file.Load(file_path, &error)) {
    std::cerr << "gateway_sim: " << error << std::endl;
    return 1;
  }
  // Every thread inherits the blocked stop signals; the main thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a socket that the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  if (!gateway::MakeDtlsCertificate(&error)) {
    std::cerr << "gateway_sim: " << error << std::endl;
    return 1;
  }
  const auto warm_up_began = std::chrono::steady_clock::now();
  // This runs before the data, clock and clip hooks are put into settings.link below, so the
  // warm-up links cannot reach the hub or the clip switch.
  if (!gateway::WarmUpLinks(settings.link, &file, &error)) {
    std::cerr << "gateway_sim: " << error << std::endl;
    return 1;
  }
  std::cout << "gateway_sim: links warmed up in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     warm_up_began)
                   .count()
            << " ms" << std::endl;
  // Gateway messages on the three carriers (message_hub.h); MQTT only with --mqtt-port.
  gateway::MessageHub hub(settings.user_id, version_tag);
  // The handler holds a reference to the hub, so the hub is declared first and outlives this
  // object. It is built even without a port, since the hub's senders refer to it; only Start
  // depends on the option.
  gateway::MqttSide mqtt(settings.user_id, [&hub](const std::string& source, int type,
                                                  const std::string& msg) { hub.OnMqtt(source, type, msg); });
  // The hooks have to be in place before the Gateway is built: it takes the settings by value and
  // keeps them const, so a later change here would not reach its links.
  settings.link.on_data = [&hub](const std::string& user, const std::string& direction,
                                 const std::string& label, const uint8_t* data, uint32_t length) {
    return hub.OnDataChannel(user, direction, label, data, length);
  };
  settings.link.capture_ntp_ms = [&hub] { return hub.CaptureNtpMs(); };
  gateway::ClipSwitch clips(&file);
  settings.link.clips = &clips;
  gateway::Gateway gw(settings, &file);
  gw.SetCustomDataHandler(
      [&hub](const std::string& user, const std::string& text) { hub.OnSignal(user, text); });
  // The hub sends through the gateway and MQTT, and both deliver to the hub. The circle is closed
  // here, once all three exist, by handing the hub its senders afterwards.
  hub.SetSenders(
      {[&gw](const std::string& user, const std::string& direction, const std::string& label,
             const std::string& bytes) { return gw.SendData(user, direction, label, bytes); },
       [&gw](const std::string& user, const std::string& text) { return gw.SendCustomData(user, text); },
       [&mqtt](const std::string& target, int type, const std::string& text) {
         return mqtt.Publish(target, type, text);
       }});
  // A clock skew alone is enough to get here, in which case the period passed on is 0.
  if (offset_period_ms > 0 || clock_skew_ms != 0)
    hub.SetOffsets(offset_period_ms, gateway::kDataChannel, clock_skew_ms);
  if (mqtt_port > 0 && !mqtt.Start(mqtt_host, mqtt_port)) {
    std::cerr << "gateway_sim: cannot reach the MQTT broker at " << mqtt_host << ":" << mqtt_port
              << std::endl;
    return 1;
  }
  p2p_settings.room_url = settings.room_url;
  p2p_settings.channels = settings.channels;
  // Copied after the clip switch was set, so peer-to-peer links share it with the room links. The
  // two hooks that lead to the hub are taken out of the copy below.
  p2p_settings.link = settings.link;
  p2p_settings.offset_period_ms = offset_period_ms;
  // Peer-to-peer links answer their own probes and stamp frames with the plain NTP clock.
  p2p_settings.link.on_data = nullptr;
  p2p_settings.link.capture_ntp_ms = nullptr;
  std::unique_ptr<gateway::P2PGateway> p2p_side;
  // It writes to the gateway's own journal, so /records shows both sides in one list. Without
  // --p2p the pointer stays null, and /p2p/ paths fall through to Control, which knows none of
  // them.
  if (p2p) p2p_side = std::make_unique<gateway::P2PGateway>(p2p_settings, &file, &gw.journal());
  // Atomic because the main thread stores it while request handlers may already read it. A /health
  // answered before the store would show control_port 0.
  std::atomic<uint16_t> port{0};
  // Picks the part that answers by path, with Control as the last resort. rfind with position 0 is
  // a test for a prefix, so "/messages" also takes every path below it. The route captures its
  // targets by reference, so they have to outlive the control server.
  const auto route = [&gw, &hub, &port, &p2p_side, &clips](const std::string& m, const std::string& p,
                                                           const std::string& b) {
    if (m == "POST" && p == "/switch") {
      const auto out = clips.Control(b.empty() ? json::object() : json::parse(b, nullptr, false));
      return Reply(out.first, out.second);
    }
    if (p.rfind("/messages", 0) == 0)
      return hub.Control(m, p, b.empty() ? json::object() : json::parse(b, nullptr, false));
    if (p2p_side && p.rfind("/p2p/", 0) == 0) return P2PControl(*p2p_side, m, p, b);
    return Control(gw, port.load(), m, p, b);
  };
  // A request the endpoints cannot use is answered, never the end of the simulator.
  gateway::ControlServer control([&route](const std::string& m, const std::string& p, const std::string& b) {
    // The order of the handlers matters: json::exception derives from std::exception, so the
    // general case must come last or bad JSON fields would be reported as 500 instead of 400.
    try {
      return route(m, p, b);
    } catch (const gateway::BadControlField& e) {
      return Reply(400, {{"ok", false}, {"error", e.what()}});
    } catch (const json::exception& e) {
      return Reply(400, {{"ok", false}, {"error", e.what()}});
    } catch (const std::exception& e) {
      return Reply(500, {{"ok", false}, {"error", e.what()}});
    }
  });
  // The control endpoint opens before the room is joined, so a caller can poll /health and watch
  // "joined" turn true.
  if (!control.Start(static_cast<uint16_t>(control_port))) {
    std::cerr << "gateway_sim: cannot listen on control port " << control_port << std::endl;
    return 1;
  }
  port = control.port();
  // The room gateway starts first; if it fails, the peer-to-peer side is not started at all.
  if (!gw.Start() || (p2p_side && !p2p_side->Start())) {
    std::cerr << "gateway_sim: cannot connect to " << settings.room_url << std::endl;
    return 1;
  }
  std::cout << "gateway_sim: control " << port << " video frames " << file.video().size() << " audio packets "
            << file.audio().size() << std::endl;
  int sig = 0;
  // sigwait takes a pending signal from the blocked set, which works because no thread has these
  // signals unblocked.
  sigwait(&stop_signals, &sig);
  // The control server stops first so that no new request reaches a part that is shutting down.
  // The hub stops before MQTT and the gateway because it sends through both.
  control.Stop();
  if (p2p_side) p2p_side->Stop();
  hub.Stop();
  mqtt.Stop();
  gw.Stop();
  std::cout << "gateway_sim: stopped" << std::endl;
  return 0;
}
