#pragma once
// The line loop of the peer programs (the media-source program, the nodrix test peer) and the
// description lines both take on their standard input, with the descriptions hex-coded:
//   offer                 -> "sdp offer <hex>"
//   remote <type> <hex>   take the test's description ("error remote <code>" when it is refused);
//                         an offer is answered -> "sdp answer <hex>" ("error answer <code>")
//   quit                  ends the loop
#include <functional>
#include <istream>
#include <string>

#include "rtc/peer_connection_interface.h"

namespace farend {

using LineOut = std::function<void(const std::string&)>;

// Writes one line to standard output, whole, whichever thread calls.
void WriteLine(const std::string& line);

// Says "ready", then reads standard input line by line until "quit" or its end: description lines
// are taken, every other command goes to handle with its arguments.
void ServeLines(rtc::PeerConnectionInterface& pc,
                const std::function<void(const std::string& cmd, std::istream& args)>& handle);

// Takes the far end's description of that type and answers an offer.
void TakeRemote(rtc::PeerConnectionInterface& pc, const std::string& type, const std::string& hex,
                const LineOut& out);

// Handles cmd (with its arguments still in args) when it is "offer" or "remote"; false otherwise.
bool TakeDescriptionLine(rtc::PeerConnectionInterface& pc, const std::string& cmd, std::istream& args,
                         const LineOut& out);

}  // namespace farend
