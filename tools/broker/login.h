// The broker's check of a device's "hello": the answer to the challenge, signed with the device
// key over "kestavine-remote/hello/v1:" followed by the nonce. A hello that passes gives the
// device ID that derives from the key; one that fails gives the code and message of the "error"
// the broker answers with.
//
// Pure function, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "internal/protocol/message.h"

namespace kr::broker {

struct Login {
  std::string device_id;  // derived from the key, 9 digits
  std::string key;        // the 43-character key text
  std::string role;       // "host" or "master"
  std::string name;       // as sent, at most 64 bytes kept
};

struct Refusal {
  std::string code;     // "bad_hello", "bad_version", "bad_key", "bad_signature", "bad_role"
  std::string message;  // lower-case words for people
};

std::variant<Login, Refusal> CheckHello(const protocol::Message& hello, std::string_view nonce);

}  // namespace kr::broker
