// A process that holds one wrapper connection until it is killed, so tests can make the broker
// see a client vanish. Prints "EVENT <state>" for every connection event and "LOG <level> <text>"
// for every wrapper line, one per line.
//   kmqtt_client_tool <host:port> <client id> <force login> [CA file user password]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "signal/kmqtt_wrapper.h"

namespace {

void OnLog(void*, const char* text, int level) {
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  std::printf("LOG %d %s\n", level, line.c_str());
}

int OnEvent(void*, const char*, int, int state) {
  std::printf("EVENT %d\n", state);
  return 0;
}

void OnMessage(void*, const char*, int, const char*, int, int) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    std::fprintf(stderr, "usage: %s host:port client-id force-login [ca user password]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  KMQTT_registerLog(nullptr, OnLog);
  KMQTT_registerEvent(nullptr, OnEvent);
  KMQTT_registerMessageCallback(nullptr, OnMessage);
  const char* servers[] = {argv[1]};
  const char* ca = argc == 7 ? argv[4] : nullptr;
  const char* user = argc == 7 ? argv[5] : nullptr;
  const char* password = argc == 7 ? argv[6] : nullptr;
  int rc = KMQTT_initClient(argv[2], servers, 1, ca, user, password, std::atoi(argv[3]));
  std::printf("INIT %d\n", rc);
  for (;;) pause();
}
