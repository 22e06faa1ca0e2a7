/*
 * Holds connections weakly: a device ID in the map does not keep its connection alive, and Find
 * gives null once that connection has gone.
 */
#include "tools/broker/hub.h"

namespace kr::broker {

std::shared_ptr<Peer> Hub::Register(const std::string& id, const std::shared_ptr<Peer>& p) {
  std::lock_guard lock(mu_);
  std::weak_ptr<Peer>& slot = peers_[id];
  std::shared_ptr<Peer> old = slot.lock();
  slot = p;
  return old;
}

void Hub::Unregister(const std::string& id, const Peer* p) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  std::shared_ptr<Peer> cur = it->second.lock();
  // A connection that ends late must not remove its successor; an entry whose connection has gone
  // can be erased by anyone.
  if (!cur || cur.get() == p) peers_.erase(it);
}

std::shared_ptr<Peer> Hub::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.lock();
}

void Gate::Run(const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  // fn runs under the lock, so it must not call Run or Close on the same gate: the mutex is not
  // recursive.
  if (open_) fn();
}

void Gate::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

}  // namespace kr::broker
