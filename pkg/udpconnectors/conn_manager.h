// The registry of one hub's media links, keyed by SFU id or peer hub id. Each link kind adds
// its creation operation on top of AddWithReplace (the direct link's is below; the WebRTC
// kinds define theirs in their own source files).
// Locking: one reader/writer lock over the map, held for writing to stop a replaced link, to
// store a new one and through Stop, never while a link is built (ICE gathering takes up to
// seconds); creations under one key are serialised by a mutex of that key. A link's done signal has a watcher callback that removes the link's entry if
// it is still that link; a watcher never takes the lock while this registry's own thread holds
// it and never waits for it, so a link may close its signal on any thread, holding any lock.
// A removal that finds the lock taken is queued and done by the holder right after release.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/pkg/customErrors/error.h"
#include "logger/logger.h"
#include "pkg/udpconnectors/interfaces.h"
#include "tools/pkg/portgetter/port_getter.h"

namespace udpconnectors {

class DirectUDPAnswerer;

// What a link kind's constructor gets from the registry.
struct LinkContext {
  int mtuNetworkByte = 1500;
  int minUDPPort = 0;
  int maxUdpPort = 0;
  logger::Sugared logger;
  std::shared_ptr<portgetter::FreePortGetter> portGetter;
};

struct DirectAnswererAdded {
  std::shared_ptr<DirectUDPAnswerer> link;
  int port = 0;
};

class PCAnswerer;
class PCOfferer;
struct ICEServer;

struct PCAnswererAdded {
  std::shared_ptr<PCAnswerer> link;
  std::string answer;
};

struct PCOffererAdded {
  std::shared_ptr<PCOfferer> link;
  std::string offer;
};

class UDPConnManager {
 public:
  // A link kind's constructor; it runs without the registry's lock (so other creations and
  // lookups go on) but under its key's creation mutex.
  using Constructor = std::function<customErrors::Result<UDPConnectorPtr>(const LinkContext&)>;

  // owner names the hub in the lifecycle events of its links.
  UDPConnManager(logger::Sugared logger, int mtuNetworkByte, int minUDPPort, int maxUdpPort,
                 std::shared_ptr<portgetter::FreePortGetter> portGetter, std::string owner = {});
  // Stops every link still stored.
  ~UDPConnManager();
  UDPConnManager(const UDPConnManager&) = delete;
  UDPConnManager& operator=(const UDPConnManager&) = delete;

  // The add rule, one creation per key at a time: stop the link stored under key (it stays
  // until its watcher removes it), construct the new one without the registry's lock, and on
  // success store it and watch it. The constructor's error is returned unchanged; after a
  // failed replacement the key is empty. kind names the link in its lifecycle events.
  customErrors::Error AddWithReplace(const std::string& key, const Constructor& construct,
                                     std::string_view kind = "link");

  // A direct UDP link with the SFU at sfuAddress ("host:port"); gives the listening port.
  customErrors::Result<DirectAnswererAdded> AddUdpConnectorAnswererDirect(const std::string& key,
                                                                          std::string_view sfuAddress);

  // A WebRTC answerer to the encoded offer; gives the encoded answer.
  customErrors::Result<PCAnswererAdded> AddUdpConnectorAnswererPC(const std::string& key, const std::string& offer,
                                                                  WriteMode mode,
                                                                  const std::vector<ICEServer>& iceServers);
  // A WebRTC offerer (mode "track") to a peer hub; gives the encoded offer.
  customErrors::Result<PCOffererAdded> AddUdpConnectorOffererPC(const std::string& key,
                                                                const std::vector<ICEServer>& iceServers);

  // The link under key, or ErrConnectorNotExist.
  customErrors::Result<UDPConnectorPtr> GetUDPConnector(const std::string& key) const;

  // Stops every stored link; their watchers then remove them.
  void Stop();

  const LinkContext& Context() const { return context_; }

 private:
  struct State;
  class WriteScope;

  void Watch(const std::string& key, const UDPConnectorPtr& link);

  const LinkContext context_;
  const std::string owner_;
  std::shared_ptr<State> state_;  // shared with the watchers
};

}  // namespace udpconnectors
