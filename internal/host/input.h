// Input: the pointer and keyboard state a master holds on one desktop engine. Messages from the
// master pass through it so that releases of things not pressed are dropped and everything left
// pressed can be released when the session ends or the engine is replaced.
//
// Thread-safety: Handle and ReleaseAll may be called from any task; the mutex also serialises
// the calls into the engine, so events reach it in the order they were accepted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "internal/base/status.h"
#include "internal/control/message.h"
#include "internal/desktop/engine.h"

namespace kr::host {

class Input {
 public:
  explicit Input(std::shared_ptr<desktop::Engine> engine);

  // Applies one "mm", "mb", "wh", "key" or "rel" message; other types do nothing. Returns the
  // engine's error when it was called; the recorded state is updated all the same.
  base::Status Handle(const control::Message& m);
  // Releases every key, then every button, held; errors are dropped.
  void ReleaseAll();

 private:
  void ReleaseLocked();

  const std::shared_ptr<desktop::Engine> e_;
  std::mutex mu_;
  std::set<uint32_t> keys_;
  std::set<int> buttons_;
};

}  // namespace kr::host
