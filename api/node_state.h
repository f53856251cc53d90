// api::NodeState: what the API serves besides the requests themselves: the
// registry it changes and reads, the token it reads, and what the start-up
// learns only after the server has started (the node's own address, and
// whether the start-up is complete).
//
// Thread-safe: the registry and the token lock themselves; the address and
// the ready flag are set once by the start-up and read by any thread.
#ifndef NODE_API_NODE_STATE_H_
#define NODE_API_NODE_STATE_H_

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "consensus/pos.h"
#include "token/token.h"

namespace api {

class NodeState {
 public:
  // Both must outlive the NodeState.
  NodeState(consensus::Registry& nodeRegistry, const token::Token& nodeToken)
      : registry(nodeRegistry), token(nodeToken) {}
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;

  consensus::Registry& registry;
  const token::Token& token;

  // The node's own address (its public-key text); empty until the start-up
  // has generated its key.
  std::string Address() const {
    std::lock_guard lock(mu);
    return address;
  }
  void SetAddress(std::string nodeAddress) {
    std::lock_guard lock(mu);
    address = std::move(nodeAddress);
  }

  // True once the start-up has completed (its last status line is out).
  bool Ready() const { return ready.load(std::memory_order_acquire); }
  void MarkReady() { ready.store(true, std::memory_order_release); }

 private:
  mutable std::mutex mu;
  std::string address;  // guarded by mu
  std::atomic<bool> ready{false};
};

}  // namespace api

#endif  // NODE_API_NODE_STATE_H_
