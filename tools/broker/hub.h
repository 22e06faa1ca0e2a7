// Hub: the devices that are logged in, by device ID, and the gate through which clock callbacks
// reach connections. Internal to the broker server.
//
// Thread-safety: every method may be called from any thread; the lock is held only around the
// map itself, never across I/O.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kr::broker {

// A logged-in connection, as other connections see it.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one frame for the device. False when its queue is full: the device is then
  // disconnected as a slow reader.
  virtual bool Deliver(std::shared_ptr<const std::string> frame) = 0;
  // Closes the connection because the same device logged in again.
  virtual void Replace() = 0;
};

class Hub {
 public:
  // Makes p the connection of id; returns the connection it replaces, if any.
  std::shared_ptr<Peer> Register(const std::string& id, const std::shared_ptr<Peer>& p);
  // Forgets id, unless another connection has replaced p meanwhile.
  void Unregister(const std::string& id, const Peer* p);
  std::shared_ptr<Peer> Find(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<Peer>> peers_;
};

// Runs functions only until closed; Close waits for one that is running. Clock callbacks go
// through it so that none reaches the I/O context once the server is stopping.
class Gate {
 public:
  void Run(const std::function<void()>& fn);
  void Close();

 private:
  std::mutex mu_;
  bool open_ = true;
};

}  // namespace kr::broker
