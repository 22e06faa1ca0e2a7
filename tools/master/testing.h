// Test helpers around pairing: a broker on loopback and a master that speaks the pairing
// messages step by step. Every wait is for an event; the real-time limit is only a guard
// against a hung test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/brokerclient/client.h"
#include "internal/identity/identity.h"
#include "internal/pairing/pairing.h"
#include "tools/broker/server.h"
#include "tools/master/pair.h"

namespace kr::master::testing {

inline constexpr auto kGuard = std::chrono::seconds(60);

// The real broker, in this process, on 127.0.0.1 and a free port.
class TestBroker {
 public:
  TestBroker() {
    broker::Config cfg;
    cfg.listen = "127.0.0.1:0";
    auto server = broker::Server::Start(cfg);
    EXPECT_TRUE(server.ok()) << server.status().text();
    if (server.ok()) server_ = std::move(*server);
  }
  std::string URL() const { return server_ ? "ws://" + server_->Address() + "/ws" : ""; }

 private:
  std::unique_ptr<broker::Server> server_;
};

// A pairing message as a master received it, with the sender's key.
struct Received {
  std::string from, from_key;
  pairing::Message m;
};

// A master logged in to the broker with a key of its own.
class TestMaster {
 public:
  TestMaster(const std::string& url, std::string name)
      : id_(*identity::Generate()), name_(std::move(name)) {
    auto c = brokerclient::Client::Dial(base::Context::Background(), url, id_, "master", name_);
    EXPECT_TRUE(c.ok()) << c.status().text();
    if (c.ok()) client_ = std::move(*c);
  }

  const identity::Identity& identity() const { return id_; }
  std::string ID() const { return id_.DeviceID(); }
  const std::string& name() const { return name_; }
  brokerclient::Client& client() { return *client_; }

  void Send(const std::string& to, const base::OrderedJson& payload) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), kGuard);
    EXPECT_TRUE(client_->Send(ctx, to, payload).ok());
    cancel();
  }
  void Send(const std::string& to, const pairing::Message& m) { Send(to, m.ToJSON()); }

  // The next signal, as a pairing message.
  Received Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), kGuard);
    auto s = client_->Signals().Recv(ctx);
    cancel();
    EXPECT_TRUE(s.ok()) << name_ << ": no signal: " << s.status().text();
    if (!s.ok()) return {};
    auto v = base::ParseJSON(s->payload);
    auto m = v.ok() ? pairing::Message::FromJSON(*v) : base::Result<pairing::Message>(v.status());
    EXPECT_TRUE(m.ok()) << s->payload;
    return {s->from, s->from_key, m.ok() ? *m : pairing::Message{}};
  }
  size_t Unread() { return client_->Signals().Size(); }

  // An exchange with the host by method and typed secret.
  PairExchange Begin(const std::string& host, const std::string& method,
                     const std::string& secret) {
    auto ex = PairExchange::Begin(id_, name_, host, method, secret);
    EXPECT_TRUE(ex.ok()) << ex.status().text();
    return std::move(*ex);
  }
  // Sends "pair_start" and returns the host's answer to it.
  Received Start(PairExchange& ex) {
    Send(ex.host_id(), ex.StartMessage());
    return Next();
  }
  // Answers a "pair_reply" with "pair_confirm".
  void Confirm(PairExchange& ex, const Received& reply) {
    ASSERT_EQ(reply.m.kind, "pair_reply") << reply.m.reason;
    auto confirm = ex.OnReply(reply.from_key, reply.m);
    ASSERT_TRUE(confirm.ok()) << confirm.status().text();
    Send(ex.host_id(), *confirm);
  }

 private:
  identity::Identity id_;
  std::string name_;
  std::unique_ptr<brokerclient::Client> client_;
};

}  // namespace kr::master::testing
