// The controller's read of the host clipboard, through the session's
// exchange joined to the host's channel task over a data channel.
#include <gtest/gtest.h>

#include "tests/support/exchange_pair.h"
#include "viewer/session/state.h"

namespace qs::viewer {
namespace {

using platform::fake::PasteboardContent;

class NullSink final : public Sink {
 public:
  void frame(Frame) override {}
  void status(Status) override {}
};

class ControllerClipboard : public testing::ExchangePair {
 protected:
  Controller controller(std::shared_ptr<Exchange> with) {
    return session::make_shared_state({}, {.height = 1080, .bitrate_kbps = 20000, .fps = 60},
                                      std::make_shared<NullSink>(), std::move(with))
        .controller;
  }
};

TEST_F(ControllerClipboard, ReadsTheHostClipboardThroughTheExchange) {
  pasteboard->set(PasteboardContent::with_text("from the host"));
  connect();
  auto read = run(controller(exchange).read_clipboard());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->as_text(), "from the host");
  // Clipboard sync will not send it back.
  EXPECT_EQ(exchange->digests().received, exchange::signature(*read));
}

TEST_F(ControllerClipboard, WithoutAnExchangeTheSessionHasEnded) {
  connect();
  auto read = run(controller(nullptr).read_clipboard());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "Session ended");
}

}  // namespace
}  // namespace qs::viewer
