#include "description_lines.h"

#include <iostream>
#include <mutex>
#include <sstream>

#include "peer_process.h"

using nodrixtest::Hex;
using nodrixtest::Unhex;

namespace farend {

void WriteLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::cout << line << std::endl;
}

void TakeRemote(rtc::PeerConnectionInterface& pc, const std::string& type, const std::string& hex,
                const LineOut& out) {
  const int r = pc.SetRemoteDescription({type, Unhex(hex)});
  if (r != 0) {
    out("error remote " + std::to_string(r));
    return;
  }
  if (type != "offer") return;
  rtc::SessionDescription answer;
  const int a = pc.CreateSdp(answer);
  out(a == 0 ? "sdp answer " + Hex(answer.sdp) : "error answer " + std::to_string(a));
}

bool TakeDescriptionLine(rtc::PeerConnectionInterface& pc, const std::string& cmd, std::istream& args,
                         const LineOut& out) {
  if (cmd == "offer") {
    rtc::SessionDescription offer;
    const int r = pc.CreateOffer(offer);
    out(r == 0 ? "sdp offer " + Hex(offer.sdp) : "error offer " + std::to_string(r));
    return true;
  }
  if (cmd == "remote") {
    std::string type, hex;
    args >> type >> hex;
    TakeRemote(pc, type, hex, out);
    return true;
  }
  return false;
}

void ServeLines(rtc::PeerConnectionInterface& pc,
                const std::function<void(const std::string& cmd, std::istream& args)>& handle) {
  WriteLine("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream args(line);
    std::string cmd;
    args >> cmd;
    if (cmd == "quit") break;
    if (!TakeDescriptionLine(pc, cmd, args, WriteLine)) handle(cmd, args);
  }
}

}  // namespace farend
