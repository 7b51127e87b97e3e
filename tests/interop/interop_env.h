#pragma once
// What the interoperability tests start and how they connect it: the peer programs (aiortc, headless
// Chromium, nodrix_peer), the UDP impairment relay, the testbed's TURN server, and a clip made by ffmpeg.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "line_peer.h"
#include "testbed_env.h"

namespace interop {

// The peer programs. Each one's standard error goes to <LogDir()>/<test>-<name>.log.
std::unique_ptr<LinePeer> StartAiortc(const std::string& name);
std::unique_ptr<LinePeer> StartChromium(const std::string& name);
std::unique_ptr<LinePeer> StartNodrix(const std::string& name);
// A far end by kind: "aiortc" or "chromium".
std::unique_ptr<LinePeer> StartFarEnd(const std::string& kind, const std::string& name);
// The impairment relay in front of 127.0.0.1:target_port; *port receives the port it listens on.
// Relays of one seed lose the same packets of the same packet sequence.
std::unique_ptr<LinePeer> StartImpairRelay(int target_port, int* port, int seed = 1);

// Where the peer programs' logs of this test program go (kept after the run).
std::string LogDir();
std::string LogPath(const std::string& name);
// Every line of the file.
std::vector<std::string> FileLines(const std::string& path);
// How many lines of the named peer's log hold text.
size_t LogLinesWith(const std::string& text, const std::string& name = "nodrix");

// The testbed's TURN server as an ICE server entry ({"urls", "username", "credential"}), at port (0:
// the server's own port) over transport "udp" or "tcp"; null when the testbed has no TURN server.
// coturn's address with the run's user, or with one of its own users ("kelo-1" ... "kelo-4": one per test
// that reads coturn's shared log for its own allocations).
json TurnServer(int port = 0, const std::string& transport = "udp", int own_user = 0);
int TurnPort();
std::string TurnPassword();

// Configures a and b, lets a offer, and waits until both report "connected". False (with the reason
// in *why) when a step fails.
bool Connect(LinePeer& a, const json& config_a, LinePeer& b, const json& config_b, std::string* why,
             Millis timeout = Millis(30000));
// What an owner does when its connection failed: new connections at both ends (same configurations),
// a's offer, and both "connected" within timeout.
bool Reconnect(LinePeer& a, LinePeer& b, Millis timeout);
// The peer's report ("stats" message); null on time-out.
json Stats(LinePeer& p);
// Polls the peer's report every 250 ms until pred holds; the last report either way.
json WaitStats(LinePeer& p, const std::function<bool(const json&)>& pred, Millis timeout);
// The data message with this text that the peer reported, within the timeout.
bool WaitData(LinePeer& p, const std::string& text, Millis timeout = Millis(10000));

// Whether aiortc's DTLS transport has ended (closed or failed); aiortc's connection state stays
// "connected" after the far end's close_notify.
bool AiortcEnded(LinePeer& aiortc);
// A number field of a process's /proc/<pid>/status, e.g. "VmRSS" (KiB) or "Threads"; 0 when unknown.
long ProcessStatus(pid_t pid, const std::string& field);
// The CPU time a process has used so far (user and system, all its threads), in seconds.
double CpuSeconds(pid_t pid);
// An integer field of a report (0 when absent).
int64_t Int(const json& j, const char* key);
// Sends text from one peer on channel "chat" and expects it at the other and its echo back.
void ExpectEcho(LinePeer& from, LinePeer& to, const std::string& text);
// The time from sending text on "chat" to its echo's arrival, as the test sees it; -1 ms when none came.
Millis EchoTime(LinePeer& from, LinePeer& to, const std::string& text);
// The shortest of `rounds` echo times (texts text-1, text-2, ...): a path's own delay, without the
// scheduling delays a busy machine adds to single samples; -1 ms when an echo did not come.
Millis ShortestEchoTime(LinePeer& from, LinePeer& to, const std::string& text, int rounds = 5);
// The first report of each peer once both have decoded at least n frames (the last ones on time-out).
std::pair<json, json> WaitFramesIn(LinePeer& a, LinePeer& b, int64_t n, Millis timeout = Millis(20000));

// A baseline H.264 Annex-B clip (no B-frames, a key frame every second) made by ffmpeg in dir.
std::string MakeClip(const std::string& dir, int width, int height, int seconds);

// A candidate on 127.0.0.1 (every far end keeps to loopback; this filter drops anything else).
bool LoopbackOnly(const LinePeer& from, const json& msg);

}  // namespace interop
