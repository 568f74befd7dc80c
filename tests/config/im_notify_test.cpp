// The IM-notification settings file.
#include <gtest/gtest.h>

#include "config_fixture.h"
#include "config/im_notify.h"

namespace lm {
namespace {

// Checks how the notification settings are created, read, repaired in memory and kept, and which
// settings make a channel usable. EnsureIMNotifySettings reads the file, or writes the defaults if
// there is none, and CurrentIMNotifySettings hands out the result. That result stays for the life
// of the process, so the fixture resets it around a test, and a test must write its file before
// the first Ensure call.
class IMNotifyTest : public test::StoreTest {
 protected:
  void SetUp() override {
    test::StoreTest::SetUp();
    ResetIMNotifyForTest();
  }
  void TearDown() override {
    ResetIMNotifyForTest();
    test::StoreTest::TearDown();
  }
};

TEST_F(IMNotifyTest, MissingFileIsCreatedWithTheDefaults) {
  ASSERT_FALSE(EnsureIMNotifySettings());
  // The file has room for webhook secrets and a bot token, so only its owner may read it.
  EXPECT_EQ(Mode("cache/im_notify.json"), 0600u);
  EXPECT_EQ(Read("cache/im_notify.json"), R"({
  "public_base_url": "",
  "page_enabled": false,
  "notify_on_reindex": true,
  "max_docs_in_msg": 8,
  "merge_window_sec": 60,
  "weekly_digest": {
    "enabled": false,
    "weekday": 1,
    "hour": 9,
    "timezone": "Asia/Shanghai",
    "min_entries": 1
  },
  "dingtalk": {
    "enabled": false,
    "webhook": "",
    "secret": "",
    "invite_url": "",
    "label": "",
    "webhook_host_allowlist": [
      "oapi.dingtalk.com"
    ],
    "timeout_sec": 10,
    "rate_limit_per_minute": 18
  },
  "feishu": {
    "enabled": false,
    "webhook": "",
    "secret": "",
    "invite_url": "",
    "label": "",
    "webhook_host_allowlist": [
      "open.feishu.cn",
      "open.larksuite.com"
    ],
    "timeout_sec": 10,
    "rate_limit_per_minute": 30
  },
  "telegram": {
    "enabled": false,
    "bot_token": "",
    "chat_id": "",
    "invite_url": "",
    "label": "",
    "proxy_url": "",
    "timeout_sec": 10,
    "rate_limit_per_minute": 30
  }
}
)");
}

// A member missing from an existing file reads as zero or false, not as its default:
// notify_on_reindex is false here although a new file has true. Zero stays where it is a legal
// value, as for weekday, hour and merge window. Where it is not, as for timeouts, limits and an
// empty host list, the default is put in.
TEST_F(IMNotifyTest, StoredZeroValuesAreKeptAndInvalidOnesRepaired) {
  Write("cache/im_notify.json", "{}");
  ASSERT_FALSE(EnsureIMNotifySettings());
  IMNotifyConfig c = CurrentIMNotifySettings();
  EXPECT_FALSE(c.notify_on_reindex);
  EXPECT_EQ(c.merge_window_sec, 0);
  EXPECT_EQ(c.weekly_digest.weekday, 0);
  EXPECT_EQ(c.weekly_digest.hour, 0);
  EXPECT_EQ(c.max_docs_in_msg, 8);
  EXPECT_EQ(c.weekly_digest.timezone, "Asia/Shanghai");
  EXPECT_EQ(c.weekly_digest.min_entries, 1);
  EXPECT_EQ(c.dingtalk.timeout_sec, 10);
  EXPECT_EQ(c.dingtalk.rate_limit_per_minute, 18);
  EXPECT_EQ(c.feishu.webhook_host_allowlist.size(), 2u);
  EXPECT_EQ(c.telegram.rate_limit_per_minute, 30);
  EXPECT_EQ(Read("cache/im_notify.json"), "{}");  // never rewritten by a load
}

TEST_F(IMNotifyTest, RangeRules) {
  Write("cache/im_notify.json", R"({"max_docs_in_msg": 50, "merge_window_sec": -5, "public_base_url": " https://x.example// ",
      "weekly_digest": {"weekday": 7, "hour": 24}, "telegram": {"proxy_url": "ftp://p.example"}})");
  ASSERT_FALSE(EnsureIMNotifySettings());
  IMNotifyConfig c = CurrentIMNotifySettings();
  // Out-of-range values are treated in two ways. 50 documents and -5 seconds move to the nearest
  // bound, 20 and 0; weekday 7 and hour 24 lie one past the end and go back to the defaults 1 and
  // 9.
  EXPECT_EQ(c.max_docs_in_msg, 20);
  EXPECT_EQ(c.merge_window_sec, 0);
  EXPECT_EQ(c.weekly_digest.weekday, 1);
  EXPECT_EQ(c.weekly_digest.hour, 9);
  EXPECT_EQ(c.public_base_url, "https://x.example");
  EXPECT_EQ(c.telegram.proxy_url, "");
}

// The scheme is matched without regard to case but keeps its spelling. An address with no scheme,
// no host or another scheme becomes empty.
TEST(IMNotify, TelegramProxyURL) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"SOCKS5://127.0.0.1:1080", "SOCKS5://127.0.0.1:1080"}, {"socks5://", ""}, {"ftp://p.example", ""},
               {" http://proxy.example:3128 ", "http://proxy.example:3128"}, {"proxy.example:3128", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalizeTelegramProxyURL(c.in), c.want) << c.in;
}

TEST(IMNotify, ReadinessAndBaseAddress) {
  IMNotifyConfig c = DefaultIMNotifyConfig();
  EXPECT_FALSE(c.AnyChannelReady());
  c.telegram.enabled = true;
  c.telegram.bot_token = "t";
  EXPECT_FALSE(c.TelegramReady());
  c.telegram.chat_id = " 42 ";
  EXPECT_TRUE(c.TelegramReady());
  c.page_enabled = true;
  // Telegram is ready but has no invite link, so the page has nothing to offer yet.
  EXPECT_FALSE(c.SubscribePageVisible());
  c.dingtalk.enabled = true;
  c.dingtalk.invite_url = "https://join.example";
  EXPECT_TRUE(c.SubscribePageVisible());
  // The two checks are independent: an invite link shows the page, but sending still needs a
  // webhook.
  EXPECT_FALSE(c.DingTalkReady());
  ResetConfigStoreForTest();
  EXPECT_EQ(c.ResolvePublicBaseURL(), "http://127.0.0.1:8080");
  // Set directly on the struct, so the trimming done at load has not run; the closing slash is
  // dropped on use.
  c.public_base_url = "https://news.example/";
  EXPECT_EQ(c.ResolvePublicBaseURL(), "https://news.example");
}

TEST_F(IMNotifyTest, LoadsOnceAndRetriesAfterAFailure) {
  Write("cache/im_notify.json", "{bad");
  Error err = EnsureIMNotifySettings();
  EXPECT_EQ(err.message().rfind("parse im_notify: ", 0), 0u) << err.message();
  // A failed read is not kept, so the corrected file is picked up by the next call. After a
  // success, later changes on disk are ignored.
  Write("cache/im_notify.json", R"({"page_enabled": true})");
  ASSERT_FALSE(EnsureIMNotifySettings());
  EXPECT_TRUE(CurrentIMNotifySettings().page_enabled);
  Write("cache/im_notify.json", R"({"page_enabled": false})");
  ASSERT_FALSE(EnsureIMNotifySettings());
  EXPECT_TRUE(CurrentIMNotifySettings().page_enabled);  // not read again
}

}  // namespace
}  // namespace lm
