#include "site/portal.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "config/project_settings.h"
#include "core/content_generation.h"
#include "core/no_wait.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "index/badges.h"
#include "index/entry_dates.h"
#include "index/indexer.h"
#include "render/templates.h"
#include "render/thumbs.h"
#include "render/unavailable.h"
#include "site/handlers.h"
#include "site/kept_for_content.h"
#include "site/page_cache.h"
#include "site/page_stand_in.h"
#include "site/rank.h"
#include "site/seo.h"
#include "tmpl/tmpl.h"

namespace lm {

namespace {

// A failed query of the hidden projects fails the list: shown without it,
// a hidden project's folder would be a card.
Result<Json> FolderCards() {
  Json cards = Json::array();
  ConfigPtr cfg = GetConfig();
  if (!cfg) return cards;
  auto folders = ListTopProjects(cfg->document.root);
  if (!folders.ok()) return cards;
  // Folders of hidden projects stay out of the public portal: hidden in
  // the database, or in their settings file when there is no database.
  std::vector<std::string> hidden;
  if (DatabasePtr db = GetDB()) {
    auto rows = db->GetAllPrepared("SELECT slug FROM " + db->Prefix() + "projects WHERE visible <> 1");
    if (!rows.ok()) return rows.err;
    for (const auto& row : rows.value) hidden.push_back(ToString(row, "slug"));
  }
  for (const auto& name : folders.value) {
    if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) continue;
    if (ProjectHiddenInSettings(name)) continue;
    cards.push_back(Json{{"slug", name}, {"alias", name}, {"summary", ""}, {"icon", "bx bx-code-alt"}, {"entry_count", 0}});
  }
  return cards;
}

std::string CardText(const Json& card, const char* key) {
  auto it = card.find(key);
  return it == card.end() ? "" : json::AsString(*it);
}

}  // namespace

std::string badgePosClass(std::string_view position) {
  std::string p = NormalizeBadgePosition(position);
  if (p == "top-right") return "badge-pos-tr";
  if (p == "bottom-left") return "badge-pos-bl";
  if (p == "bottom-right") return "badge-pos-br";
  return "badge-pos-tl";
}

void decoratePortalCard(Json& card) {
  card["url"] = "/" + CardText(card, "slug") + "/";
  auto last = card.find("last_entry_at");
  card["last_entry_display"] = FormatEntryDate(last == card.end() ? 0 : json::AsInt(*last));
  std::string cover = projectCoverDisplayURL(CardText(card, "cover"));
  card["cover"] = cover;
  card["cover_thumb"] = ThumbURL(cover, 600, 380);
  std::string pos = NormalizeBadgePosition(CardText(card, "badge_position"));
  card["badge_position"] = pos;
  card["badge_pos_class"] = badgePosClass(pos);
  card["badge_color_resolved"] = ResolveBadgeColor(CardText(card, "badge_color"));
}

namespace {

// The cards before their rank figures: the visible projects (or the
// folders, *from_folders then true) with their briefs, decorated.
Result<Json> LoadUnrankedCards(bool* from_folders = nullptr) {
  Json cards = Json::array();
  DatabasePtr db = GetDB();
  if (db) {
    auto rows = db->GetAllPrepared(
        "SELECT id, slug, alias, summary, icon, cover, badge, badge_color, badge_position, entry_count, last_entry_at, "
        "sort_order FROM " + db->Prefix() + "projects WHERE visible = 1 ORDER BY last_entry_at DESC, sort_order ASC, slug ASC");
    // A failure is no empty site: the folders stand in only for a
    // database without visible projects.
    if (!rows.ok()) return rows.err;
    cards = RowsToJson(rows.value);
  }
  if (cards.empty()) {
    auto folders = FolderCards();
    if (!folders.ok()) return folders.err;
    cards = std::move(folders.value);
    if (from_folders) *from_folders = true;
  }

  // Every brief in one query; the first (lowest id) of a project wins.
  std::map<int64_t, std::pair<int64_t, std::string>> briefs;
  if (db && !cards.empty()) {
    std::vector<int64_t> ids;
    for (const auto& card : cards)
      if (auto id = card.find("id"); id != card.end()) ids.push_back(json::AsInt(*id));
    auto [marks, args] = int64Placeholders(ids);
    if (!marks.empty()) {
      auto rows = db->GetAllPrepared("SELECT id, project_id, url_path FROM " + db->Prefix() + "entries WHERE project_id IN (" +
                                         marks + ") AND status = 1 AND entry_type = 'project'",
                                     args);
      if (rows.ok()) {
        for (const auto& row : rows.value) {
          int64_t pid = ToInt64(row, "project_id"), eid = ToInt64(row, "id");
          auto it = briefs.find(pid);
          if (it == briefs.end() || eid < it->second.first) briefs[pid] = {eid, ToString(row, "url_path")};
        }
      } else {
        LogDatabaseFailure("portal briefs", "/", rows.err);  // the page without them is not kept
      }
    }
  }
  for (auto& card : cards) {
    decoratePortalCard(card);
    auto id = card.find("id");
    if (id == card.end() || json::AsInt(*id) <= 0) continue;
    if (auto b = briefs.find(json::AsInt(*id)); b != briefs.end())
      card["brief_url"] = "/" + TrimLeftChars(b->second.second, "/");
  }
  return cards;
}

// The cards as of one content generation, and what ranks them besides
// their scores.
struct KeptCards {
  uint64_t content = 0;
  Json cards;
  // The same cards with slot sentinels for their rank figures: card i's
  // are slots kSlotsPerCard * i on, whatever the order.
  Json probe;
  std::vector<ProjectRankKey> keys;  // one a card, in card order
  bool folders = false;  // the folders stood in for the projects
};

constexpr size_t kSlotsPerCard = 6;

// Whether a card shows rank figures (the folders' cards have no id).
bool Ranks(const Json& card, const ProjectRankKey& key) { return key.id > 0 && card.is_object(); }

Json ProbeCards(const KeptCards& kc) {
  Json probe = kc.cards;
  for (size_t c = 0; c < probe.size(); ++c) {
    Json& card = probe[c];
    if (!Ranks(card, kc.keys[c])) continue;
    int64_t n[kSlotsPerCard];
    for (size_t i = 0; i < kSlotsPerCard; ++i) n[i] = PageSlotSentinel(c * kSlotsPerCard + i);
    card["rank_score"] = n[0];
    card["rank_place"] = n[1];
    card["rank_like_count"] = n[2];
    card["rank_useful_count"] = n[3];
    card["rank_comment_count"] = n[4];
    card["rank_view_count"] = n[5];
    card["rank_hint"] = projectRankHint(n[2], n[3], n[4], n[5]);
  }
  return probe;
}

// The cards' rank figures as of one content and engagement generation: the
// order of the listed projects and their figures as page slots, per card
// (in card order) score, place, likes, useful votes, comments, views.
// A view or reaction costs this much, not the cards: the ranked cards are
// made from the same figures only when a page is rendered.
struct PortalFigures {
  uint64_t content = 0, engagement = 0;
  int64_t built_ms = 0;
  std::weak_ptr<Database> db;
  std::shared_ptr<const KeptCards> cards;
  RankWeights weights;
  std::vector<projectEngageTotals> totals;  // per card, in card order
  std::vector<int64_t> places;              // per card
  std::vector<size_t> shown;                // the cards' order on the portal
  std::string order;
  std::vector<int64_t> slots;

  // The probe's cards in the portal's order, lent from the kept cards.
  Json ProbeRanked() const {
    Json out = Json::array();
    for (size_t i : shown) out.push_back(tmpl::Borrowed(cards->probe[i]));
    return out;
  }

  // The JSON-LD item list of the ranked cards (homeItemListElements),
  // kept for the last site base asked for.
  std::string Items(std::string_view site_base) const {
    std::lock_guard lock(items_mu_);
    if (!items_ || items_base_ != site_base) {
      items_ = homeItemListElements(Ranked(), site_base);
      items_base_ = site_base;
    }
    return *items_;
  }

  // The cards with their rank fields, in the portal's order.
  const Json& Ranked() const {
    std::call_once(ranked_once_, [this] {
      const Json& rows = cards->cards;
      ranked_ = Json::array();
      for (size_t i : shown) {
        Json row = rows[i];
        attachProjectRankFields(row, totals[i], weights.view, weights.like, weights.want, weights.comment);
        if (row.is_object()) row["rank_place"] = places[i];
        ranked_.push_back(std::move(row));
      }
    });
    return ranked_;
  }

 private:
  mutable std::once_flag ranked_once_;
  mutable Json ranked_;
  mutable std::mutex items_mu_;  // guards items_ and items_base_
  mutable std::optional<std::string> items_;
  mutable std::string items_base_;
};

// Writers that mark no change still show within this time (the bound of
// the kept totals themselves).
constexpr int64_t kFiguresMaxAgeMs = 300 * 1000;

KeptForContent<KeptCards> g_cards;
std::mutex g_kept_mu;  // guards the three below
std::shared_ptr<const PortalFigures> g_figures;  // the last figures kept
uint64_t g_builds = 0;                           // builds finished
bool g_last_build_failed = false;
std::mutex g_build_mu;  // one build of the figures at a time

// A list read while a generation or a query failure moved is used once,
// never kept; so are the folders, which change without a generation.
Result<std::shared_ptr<const KeptCards>> CardsNow(const DatabasePtr& db) {
  if (auto kept = g_cards.Find(db)) return kept;
  const uint64_t content = ContentGeneration();
  const uint64_t failures = DatabaseFailureCount();
  auto kept = std::make_shared<KeptCards>();
  auto cards = LoadUnrankedCards(&kept->folders);
  if (!cards.ok()) return cards.err;
  kept->content = content;
  kept->cards = std::move(cards.value);
  for (const auto& card : kept->cards) kept->keys.push_back(projectRankKeyOf(card));
  kept->probe = ProbeCards(*kept);
  if (!kept->folders && DatabaseFailureCount() == failures) g_cards.Keep(kept, db, content);
  return std::shared_ptr<const KeptCards>(kept);
}

// Ranks the cards by the totals now: their places, the portal's order,
// and the listed projects' ids and figures in that order.
Error RankCards(PortalFigures* f) {
  const KeptCards& kc = *f->cards;
  std::vector<int64_t> ids;
  ids.reserve(kc.keys.size());
  for (const auto& k : kc.keys) ids.push_back(k.id);
  auto read = readProjectEngageTotals(ids);
  if (!read.ok()) return read.err;
  const auto& totals = read.value;
  f->weights = GetRankWeights();
  std::vector<int64_t> scores;
  scores.reserve(kc.keys.size());
  f->totals.reserve(kc.keys.size());
  for (const auto& k : kc.keys) {
    auto it = totals.find(k.id);
    f->totals.push_back(it == totals.end() ? projectEngageTotals{} : it->second);
    scores.push_back(projectRankScore(f->totals.back(), f->weights));
  }
  f->places = projectRankPlaces(kc.keys, scores);
  f->shown = portalProjectOrder(kc.keys, scores);
  for (size_t i : f->shown) {
    if (!Ranks(kc.cards[i], kc.keys[i])) continue;
    f->order += std::to_string(kc.keys[i].id);
    f->order.push_back(',');
  }
  f->slots.assign(kc.keys.size() * kSlotsPerCard, 0);
  for (size_t i = 0; i < kc.keys.size(); ++i) {
    if (!Ranks(kc.cards[i], kc.keys[i])) continue;
    const projectEngageTotals& t = f->totals[i];
    size_t at = i * kSlotsPerCard;
    for (int64_t v : {scores[i], f->places[i], t.LikeCount, t.UsefulCount, t.CommentCount, t.ViewCount})
      f->slots[at++] = v;
  }
  return Error();
}

bool Current(const PortalFigures& f, const DatabasePtr& db) {
  return f.content == ContentGeneration() && f.engagement == EngagementGeneration() && f.db.lock() == db &&
         timeutil::SteadyMilli() - f.built_ms < kFiguresMaxAgeMs;
}

// Figures that may stand in while new ones are made or cannot be: the
// same cards of the same database, with counts that may be behind. Never
// cards of another content generation (a project hidden since would show).
bool StandsIn(const std::shared_ptr<const PortalFigures>& f, const DatabasePtr& db) {
  return f && f->content == ContentGeneration() && f->db.lock() == db;
}

Result<std::shared_ptr<const PortalFigures>> Build(const DatabasePtr& db) {
  // The generations are read before what they cover.
  auto fig = std::make_shared<PortalFigures>();
  fig->engagement = EngagementGeneration();
  fig->built_ms = timeutil::SteadyMilli();
  fig->db = db;
  auto cards = CardsNow(db);
  if (!cards.ok()) return cards.err;
  fig->content = cards.value->content;
  fig->cards = cards.value;
  if (Error err = RankCards(fig.get())) return err;
  return std::shared_ptr<const PortalFigures>(fig);
}

// The current figures, made by one request at a time. While one makes
// them, the others show the last ones when those may stand in, and wait
// otherwise; when making them fails, those that waited take the failure
// instead of trying again one after another (each waiting for the
// database as long), and the last figures stand in where they may.
Result<std::shared_ptr<const PortalFigures>> FiguresNow() {
  DatabasePtr db = GetDB();
  std::shared_ptr<const PortalFigures> last;
  uint64_t builds = 0;
  {
    std::lock_guard lock(g_kept_mu);
    if (g_figures && Current(*g_figures, db)) return g_figures;
    last = g_figures;
    builds = g_builds;
  }
  // Another request may be building them.
  RefuseWaitHere();
  std::unique_lock build(g_build_mu, std::defer_lock);
  if (StandsIn(last, db)) {
    if (!build.try_lock()) return last;
  } else {
    build.lock();
  }
  {
    std::lock_guard lock(g_kept_mu);
    if (g_figures && Current(*g_figures, db)) return g_figures;
    if (g_builds != builds && g_last_build_failed) {
      if (StandsIn(g_figures, db)) return g_figures;
      return Error("portal figures unavailable", Error::kUnavailable);
    }
  }
  const uint64_t failures = DatabaseFailureCount();
  auto built = Build(db);
  std::lock_guard lock(g_kept_mu);
  ++g_builds;
  g_last_build_failed = !built.ok();
  if (!built.ok()) {
    if (StandsIn(g_figures, db)) return g_figures;
    return built.err;
  }
  // Kept unless something else failed meanwhile (a brief, say) or the
  // folders stood in for the projects (they change without a generation).
  if (DatabaseFailureCount() == failures && !built.value->cards->folders) g_figures = built.value;
  return built.value;
}

}  // namespace

Result<Json> loadPortalProjectCards() {
  auto cards = LoadUnrankedCards();
  if (!cards.ok()) return cards.err;
  // Zeros in place of counts would be ranks and figures that are wrong.
  auto totals = readProjectEngageTotals(projectRowIDs(cards.value));
  if (!totals.ok()) return totals.err;
  rankProjectRows(cards.value, totals.value);
  return cards;
}

namespace {

// With figures, the cards are their ranked cards.
TemplateData PortalModel(const http::Request& r, JsonBox cards, const PortalFigures* figures = nullptr) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title.clear();
  td.SiteName = AppSiteName();
  td.SiteDescription = td.Description = AppSiteDescription();
  td.Keywords = AppSiteKeywords();
  td.Projects = std::move(cards);
  HomeItems items;
  if (figures) items = [figures](std::string_view site_base) { return figures->Items(site_base); };
  applyHomePageSEO(td, r, items);
  return td;
}

void RenderPortal(http::Response& w, const http::Request& r, JsonBox cards, const PortalFigures* figures = nullptr) {
  RenderTemplateR(w, r, "home.html", PortalModel(r, std::move(cards), figures));
}

// The page of the current figures rendered with its probe and kept, when
// the figures are of the current content generation. The probe is the
// same model with the sentinel cards in the same order (the order is all
// the rest of the model reads of the cards).
void RenderAndKeep(http::Response& w, PageCacheLookup& cached, const std::shared_ptr<const PortalFigures>& fig) {
  const PortalFigures& f = *fig;
  const bool keep = ContentGeneration() == f.content && f.slots.size() <= kPageSlotCount;
  const http::Request& page = cached.request();
  TemplateData td = PortalModel(page, JsonBox::Lend(f.Ranked()), &f);
  std::optional<TemplateData> probe_td;
  if (keep) probe_td = td;
  RenderTemplateR(w, page, "home.html", std::move(td));
  if (!keep) return;
  const Json probe_cards = f.ProbeRanked();
  probe_td->Projects = JsonBox::Lend(probe_cards);
  http::Response probe;
  RenderTemplateR(probe, page, "home.html", std::move(*probe_td));
  cached.Keep(f.slots, &probe);
  // Another order of the same cards (the same content) may stand in.
  KeptStandIn(cached);
}

// The portal of the figures current now, made and kept off the visitors'
// path.
void MakePortal(const http::Request& r) {
  auto fig = FiguresNow();
  if (!fig.ok()) return;  // visitors make it, or show why not
  http::Response w;
  PageCacheLookup cached(w, r, "portal", kNoEngagement, fig.value->order);
  if (!cached.usable() || cached.Kept()) return;
  RenderAndKeep(w, cached, fig.value);
}

}  // namespace

// A kept portal is one per order of the listed projects; their rank
// figures are its slots, so views and reactions change numbers only. A
// page of a new order is made off the visitors' path while the last order
// of the same content stands in with the new figures; with no such page, it
// is made anew from the ranked cards of the current content and
// engagement generations (or the last ones while those cannot be read).
// An administrator's page is made from what the database says now.
void HandlePortal(http::Response& w, const http::Request& r) {
  if (HasAdminSession(r)) {
    auto cards = loadPortalProjectCards();
    if (!cards.ok()) return WriteDatabaseUnavailable(w, r, "portal projects", cards.err);
    return RenderPortal(w, r, std::move(cards.value));
  }
  auto fig = FiguresNow();
  if (!fig.ok()) return WriteDatabaseUnavailable(w, r, "portal figures", fig.err);
  // The ranked cards are lent to the render: the figures outlive it.
  const PortalFigures& f = *fig.value;
  if (!PageCacheUsable(r)) return RenderPortal(w, r, JsonBox::Lend(f.Ranked()), &f);
  PageCacheLookup cached(w, r, "portal", kNoEngagement, f.order);
  if (cached.ServeFrom(cached.key(), f.slots)) return;
  // Slots of these figures fit a page of the same cards only.
  if (f.content == cached.content() && ServeStandIn(cached, f.slots, MakePortal)) return;
  if (cached.Serve(f.slots)) return;
  RenderAndKeep(w, cached, fig.value);
}

}  // namespace lm
