#pragma once
// The sending stream of a server-mode engine: it publishes the engine's local media channels to
// the room's media server, exchanging the offer and answer through the room signalling client,
// and serves the application's publication wishes again after a reconnection or a new join.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stream/SendStream.h"

namespace strova {

class MediaTrack;
class SignallingClient;

class LocalStream : public SendStream {
 public:
  LocalStream(const std::string& userId, MediaEngine* engine);
  ~LocalStream() override;

  // Queued to the engine's loop; the result reaches the observer and the engine's events.
  void pubStream(const std::string& channelId);
  void unpubStream(const std::string& channelId);

  // On the engine's loop.
  int doPubStreamSync(const std::string& channelId);
  int doUnpubStreamSync(const std::string& channelId);
  int doSignalPubStream(const std::string& channelId);
  int doSignalUnpubStream(const std::string& channelId);
  // Creates (mode 0) or replaces (other modes) the connection; true when one exists afterwards.
  bool rebuildPCIfNeed();

  // --- SendStream / BaseStream ---
  int destroyMediaChannel(const std::string& channelId) override;
  void recoveryIfNeed() override;
  bool doReconnect() override;
  bool reconnectWanted() override { return !wantedChannels().empty(); }
  void stopAllChannels() override;
  void onPeerStateHook(PeerState state) override;
  bool isPublishStream() override { return true; }

  // The channels the application asked to publish (engine's loop).
  bool wantsPublished(const std::string& channelId) const { return m_pubChannels.count(channelId) != 0; }

 private:
  int channelType(const std::string& channelId);
  void report(bool publish, const std::string& channelId, int type, int result);
  // Applies the media server's answer: 0, or -1000 after the error line.
  int applyAnswer(const std::string& answer, const std::string& channelId);
  // The common checks of publish and unpublish: 0, or the failure code after its log line.
  int checkChannel(const std::string& channelId);
  // The channels of m_channels, in id order, that the application wants published.
  std::vector<std::string> wantedChannels();

  std::map<std::string, bool> m_pubChannels;  // engine's loop only
};

}  // namespace strova
