/*
 * Follows a custom favicon through its life: the file is stored, its path and revision are saved
 * in the configuration, the page head links to it, and the file is removed. The public link stays
 * /favicon.ico and only its ?v= revision changes, so browsers fetch the new icon. A second test
 * covers the translated error texts.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/fs.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "render/favicon.h"
#include "render/page_model.h"
#include "support/site_env.h"

namespace lm {
namespace {

using test::SiteEnv;

class FaviconSettings : public SiteEnv {};

TEST_F(FaviconSettings, LinkRevisionAndSave) {
  InitLanguages();
  EXPECT_EQ(FaviconHrefForHTML().href, "/favicon.ico");  // no configuration
  EXPECT_EQ(FaviconHrefForHTML().type, "image/x-icon");
  // Saving needs a loaded configuration, so this must run before LoadConfigJSON.
  EXPECT_EQ(SaveFaviconSettings("/cache/favicon/a.png", 5).message(), "config not loaded");

  LoadConfigJSON("{}");
  int64_t now = timeutil::NowUnix();
  EXPECT_GE(NextFaviconRevision(), now);

  // The PNG signature is enough here: the bytes after it are no real image, so storing does not
  // decode them.
  auto saved = SaveFaviconFile(std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value.rfind("/cache/favicon/favicon_", 0), 0u);
  EXPECT_TRUE(EndsWith(saved.value, ".png"));
  EXPECT_EQ(SaveFaviconFile("").err.message(), "uploaded file is empty");

  ASSERT_FALSE(SaveFaviconSettings(saved.value, now + 5));
  // The saved revision is ahead of the clock, so the next one is that plus one; the revision keeps
  // rising even then.
  EXPECT_EQ(NextFaviconRevision(), now + 6);
  EXPECT_EQ(EffectiveFaviconURL(), saved.value);
  FaviconHead h = FaviconHrefForHTML();
  EXPECT_EQ(h.href, "/favicon.ico?v=" + std::to_string(now + 5));
  EXPECT_EQ(h.type, "image/png");
  TemplateData td = BaseTemplateData();
  EXPECT_TRUE(td.FaviconCustom);
  EXPECT_EQ(td.FaviconURL, saved.value);

  // A reference that is not an uploaded icon counts as none.
  ASSERT_FALSE(SaveFaviconSettings("/cache/favicon/../x.png", 0));
  // The save reports no error but stores an empty URL, and the link loses its ?v= again.
  EXPECT_EQ(GetConfig()->app.favicon_url, "");
  EXPECT_EQ(FaviconHrefForHTML().href, "/favicon.ico");
  RemoveFaviconFile(saved.value);
  EXPECT_FALSE(fs::Exists(FaviconAbsPath(saved.value)));
}

TEST_F(FaviconSettings, TranslatedMessages) {
  InitLanguages();
  EXPECT_EQ(FaviconErrorMessage("en", FaviconError{"too_large"}), "The favicon must be smaller than 128 KB.");
  EXPECT_EQ(FaviconErrorMessage("en", FaviconError{"too_small", 15, 300}),
            "The favicon is too small (at least 16×16 px, this one is 15×300).");
  EXPECT_EQ(FaviconErrorMessage("zh-cn", FaviconError{"svg"}), "不允许使用 SVG，请上传 ICO、PNG、JPG、GIF 或 WebP。");
  // A code without a text of its own gets the unreadable-size message, while no error value at all
  // gets the list of allowed formats.
  EXPECT_EQ(FaviconErrorMessage("en", FaviconError{"other"}),
            "The image size could not be read; use ICO, PNG, JPG, GIF or WebP.");
  EXPECT_EQ(FaviconErrorMessage("en", std::nullopt), "Only ICO, PNG, JPG, GIF and WebP images are allowed.");
}

}  // namespace
}  // namespace lm
