#pragma once
// Outside text in lines that quote more than one piece of it, and the ids of room members, tracks
// and gateways, which many lines quote.
//   - OutsideShare: one of `parts` outside texts a line quotes; each gets its share of the one
//     kOutsideTextLimit, so the line's outside text stays within it, however many pieces it quotes.
//   - OutsideId: an id a peer chose. Ids are bounded where they enter (a room member's ids and a
//     gateway's id are at most 99 bytes, longer ones are refused or cut there), so an id is quoted
//     as any other piece of the line; how often the lines that quote it are written is the log
//     sink's limit by site.
#include <cstddef>
#include <string>

#include "outside_text.h"

namespace logtext {

inline std::string OutsideShare(const std::string& text, size_t parts) {
  return Outside(text, kOutsideTextLimit / (parts == 0 ? 1 : parts));
}

inline std::string OutsideId(const std::string& id, size_t parts = 1) { return OutsideShare(id, parts); }

}  // namespace logtext
