/*
 * Drives Input with hand-made control messages and compares what a test engine recorded with the
 * exact calls expected. The fixture opens a fresh engine and Input for each test, so no held key
 * or button carries over. Send also demands an OK status for each message, which covers the
 * dropped ones: ignoring a message is not an error.
 */
#include "internal/host/input.h"

#include <gtest/gtest.h>

#include "internal/desktop/test_engine.h"

namespace kr::host {
namespace {

using desktop::InputCall;
using Kind = desktop::InputCall::Kind;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = desktop::OpenTestEngine("");
    ASSERT_TRUE(e.ok());
    // The concrete type is kept to reach Recorded(); Input itself sees only a desktop::Engine.
    engine_ = std::dynamic_pointer_cast<desktop::TestEngine>(*e);
    input_ = std::make_unique<Input>(engine_);
  }
  void TearDown() override { (void)engine_->Close(); }

  void Send(std::initializer_list<control::Message> messages) {
    for (const control::Message& m : messages) EXPECT_TRUE(input_->Handle(m).ok());
  }
  std::vector<InputCall> Calls() { return engine_->Recorded().inputs; }

  std::shared_ptr<desktop::TestEngine> engine_;
  std::unique_ptr<Input> input_;
};

TEST_F(InputTest, ButtonsChangeStateOnlyOnce) {
  Send({{.t = "mb", .b = 5, .d = true},
        {.t = "mb", .b = -1, .d = true},
        {.t = "mb", .b = 0, .d = true},
        {.t = "mb", .b = 0, .d = true},
        {.t = "mb", .b = 0, .d = false},
        {.t = "mb", .b = 0, .d = false}});
  // Six messages leave two calls: 5 and -1 lie outside 0 to 4, and the second press and second
  // release match the recorded state.
  EXPECT_EQ(Calls(), (std::vector<InputCall>{
                         {.kind = Kind::kPointerButton, .button = 0, .down = true},
                         {.kind = Kind::kPointerButton, .button = 0, .down = false},
                     }));
}

TEST_F(InputTest, KeysRepeatButReleaseOnlyWhatIsHeld) {
  Send({{.t = "key", .d = false, .c = "KeyQ"},  // not held: dropped
        {.t = "key", .d = true, .c = "KeyQ"},
        {.t = "key", .d = true, .c = "KeyQ"},
        {.t = "key", .d = true, .c = "KeyQ"},
        {.t = "key", .d = false, .c = "KeyQ"},
        {.t = "key", .d = true, .c = "keyq"},  // names are case-sensitive
        {.t = "rel"}});
  // The closing "rel" adds no call, because KeyQ was already released and "keyq" never entered the
  // set.
  const InputCall press{.kind = Kind::kKey, .key = 16, .down = true};
  EXPECT_EQ(Calls(), (std::vector<InputCall>{
                         press, press, press, {.kind = Kind::kKey, .key = 16, .down = false}}));
}

TEST_F(InputTest, WheelStepsAreClampedAndMovesPassThrough) {
  Send({{.t = "wh", .dx = -100, .dy = 100}, {.t = "wh"}, {.t = "mm", .x = 0.25, .y = 0.5}});
  // The "wh" without steps is still passed on, as a scroll by zero.
  EXPECT_EQ(Calls(), (std::vector<InputCall>{
                         {.kind = Kind::kScroll, .dx = -20, .dy = 20},
                         {.kind = Kind::kScroll},
                         {.kind = Kind::kPointerMove, .x = 0.25, .y = 0.5},
                     }));
}

TEST_F(InputTest, ReleaseAllLetsGoOfEverythingHeldOnce) {
  Send({{.t = "key", .d = true, .c = "ControlLeft"}, {.t = "mb", .b = 2, .d = true}});
  input_->ReleaseAll();
  input_->ReleaseAll();
  Send({{.t = "rel"}});
  const std::vector<InputCall> calls = Calls();
  // Two presses and two releases: the second ReleaseAll and the "rel" find empty sets. The key
  // comes before the button although both were pressed in that order too.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], (InputCall{.kind = Kind::kKey, .key = 29, .down = false}));
  EXPECT_EQ(calls[3], (InputCall{.kind = Kind::kPointerButton, .button = 2, .down = false}));
}

TEST_F(InputTest, UnknownTypesDoNothing) {
  Send({{.t = "zz"}, {.t = "rel"}});
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace kr::host
