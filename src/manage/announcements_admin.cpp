// The announcements editor at "/admin/announcements": a form page whose
// POSTs redirect back with a notice, and the same actions as JSON for
// script requests.
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "config/i18n.h"
#include "core/log.h"
#include "core/strings.h"
#include "http/envelope.h"
#include "http/request_context.h"
#include "manage/handlers.h"
#include "render/page_model.h"
#include "render/templates.h"
#include "site/announcements_page.h"
#include "store/announcements.h"
#include "store/permissions.h"

namespace lm {

namespace {

// Either header is enough. The answer decides only the form of the reply to a POST, JSON or page
// and redirect; the action itself runs the same way.
bool announceWantsJSON(const http::Request& r) {
  return EqualFoldASCII(Trim(r.header.Get("X-Requested-With")), "XMLHttpRequest") ||
         Contains(r.header.Get("Accept"), "application/json");
}

// A missing or unreadable number becomes 0. For "id" that means a new announcement when saving,
// since the handler treats every id of 0 or below as a creation.
int64_t formInt(const http::Request& r, const char* key) {
  auto n = ParseInt64(Trim(r.PostFormValue(key)));
  return n ? *n : 0;
}

// The store's own messages reach the administrator; anything else (a
// database error) is logged and shown as the generic failure.
std::string storeMessage(const Error& err, std::string_view lang) {
  // Works as a list of allowed texts: a message that matches none of them is replaced, so a new
  // store message stays hidden from the administrator until it is added here.
  const std::string& m = err.message();
  if (err.Is(Error::kNotFound) || m == "database unavailable" || m == "invalid id" || m == "not found") return m;
  // The match is on translated text, so lang must be the language the store was given when it
  // built the message. In another language the comparison fails and the generic error is shown.
  for (const char* key : {"admin.announcements_err_title_required", "admin.announcements_err_body_too_long",
                          "admin.announcements_err_body_required"})
    if (m == TLang(lang, key)) return m;
  Logf("[announcements] {}", m);
  return TLang(lang, "admin.common.error_generic");
}

Json adminRowJson(const AnnouncementAdminRow& a, std::string_view lang) {
  Json o = Json::object();
  o["ID"] = a.ID;
  o["Title"] = a.Title;
  o["Body"] = a.Body;
  o["Status"] = a.Status;
  // Any status other than 1 is labelled a draft, in line with the save action, which stores only 1
  // or 0.
  o["StatusLabel"] = TLang(lang, a.Status == 1 ? "admin.announcements_status_published" : "admin.announcements_status_draft");
  o["ShowInNav"] = a.ShowInNav;
  o["NavTextColor"] = a.NavTextColor;
  o["SortOrder"] = a.SortOrder;
  o["PublishedAtDisplay"] = formatAnnounceTime(a.PublishedAt);
  o["UpdatedAtDisplay"] = formatAnnounceTime(a.UpdatedAt);
  return o;
}

Json editJson(const AnnouncementAdminRow& a) {
  Json o = Json::object();
  o["ID"] = a.ID;
  o["Title"] = a.Title;
  o["Body"] = a.Body;
  o["Status"] = a.Status;
  o["ShowInNav"] = a.ShowInNav;
  o["NavTextColor"] = a.NavTextColor;
  o["SortOrder"] = a.SortOrder;
  return o;
}

// Serves both the plain page and a failed form POST. The error is taken by value because a failed
// listing may fill it in; an error passed by the caller is kept and the listing failure is then
// not shown.
void renderAnnouncementsPage(http::Response& w, const http::Request& r, const std::string& notice,
                             std::string error) {
  TemplateData td = BaseTemplateDataFromRequest(r);
  td.Title = TLang(td.Lang, "admin.announcements");
  td.AdminActive = "announcements";
  attachAdminPageShell(r, td);
  Json rows = Json::array();
  auto list = ListAnnouncementsAdmin(1, 200);
  if (list.ok()) {
    for (const AnnouncementAdminRow& a : list.value.items) rows.push_back(adminRowJson(a, td.Lang));
  } else if (error.empty()) {
    error = storeMessage(list.err, td.Lang);
  }
  // Without a positive "edit" id, or when that announcement cannot be read, the row keeps its
  // default values and the page still renders.
  AnnouncementAdminRow edit;
  if (auto id = ParseInt64(Trim(r.QueryValue("edit"))); id && *id > 0)
    if (auto found = GetAnnouncementAdmin(*id); found.ok()) edit = found.value;
  // A reference into td, so all keys must be set before td is moved into the render call below.
  Json& x = *td.Extra;
  x["flash_notice"] = notice;
  x["flash_error"] = error;
  x["announcement_rows"] = rows;
  x["announcement_edit"] = editJson(edit);
  // Only a flag for the template; the POST branch of the handler checks the permission itself.
  x["can_write"] = Can(currentAdminID(r), "settings.write");
  RenderTemplateR(w, r, "admin_announcements.html", std::move(td));
}

}  // namespace

// Reading needs settings.read for every method, and a POST needs settings.write as well. A refused
// request returns at once, with nothing more written here. Any method other than POST gets the
// page.
void handleAdminAnnouncements(http::Response& w, const http::Request& r) {
  if (!requirePerm(w, r, "settings.read")) return;
  if (r.method != "POST") {
    // The query carries a short code, not the notice text. An unknown code gives an empty notice,
    // so text from the URL is not shown as a message.
    std::string ok = Trim(r.QueryValue("ok"));
    std::string lang = http::Context(r).lang;
    std::string notice = ok == "created"   ? TLang(lang, "admin.announcements_flash_created")
                         : ok == "updated" ? TLang(lang, "admin.announcements_flash_saved")
                         : ok == "draft"   ? TLang(lang, "admin.announcements_flash_draft")
                         : ok == "deleted" ? TLang(lang, "admin.announcements_flash_deleted")
                                           : "";
    return renderAnnouncementsPage(w, r, notice, "");
  }
  if (!requirePerm(w, r, "settings.write")) return;
  std::string lang = http::Context(r).lang;
  bool as_json = announceWantsJSON(r);
  // Gives each failure one exit in the form the client asked for: a JSON reply, or the page again
  // with the error on it and no redirect.
  auto failed = [&](const std::string& message) {
    if (as_json) return jsonResponse(w, false, message);
    renderAnnouncementsPage(w, r, "", message);
  };
  // Checked before the form fields are read, so no action runs on a body over the limit.
  if (r.body_too_large) return failed(TLang(lang, "admin.announcements_form_parse_fail"));
  std::string action = Trim(r.PostFormValue("action"));
  int64_t id = formInt(r, "id");
  if (action == "save") {
    AnnouncementInput in;
    in.title = Trim(r.PostFormValue("title"));
    in.body = Trim(r.PostFormValue("body"));
    // Only the exact value "1" publishes; a missing field or any other value saves a draft.
    in.status = Trim(r.PostFormValue("status")) == "1" ? 1 : 0;
    in.sort_order = formInt(r, "sort_order");
    in.show_in_nav = Trim(r.PostFormValue("show_in_nav")) == "1";
    in.nav_text_color = Trim(r.PostFormValue("nav_text_color"));
    auto saved = SaveAnnouncementAdmin(id, currentAdminID(r), lang, in);
    if (!saved.ok()) return failed(storeMessage(saved.err, lang));
    // Decided from the posted id, because saved.value holds an id after a creation too.
    bool created = id <= 0;
    // Visitors do not see a draft: the notice says so, and the form comes
    // back with it, one tick away from publishing.
    bool draft = in.status != 1;
    if (as_json)
      return jsonResponse(w, true,
                          TLang(lang, draft     ? "admin.announcements_flash_draft"
                                      : created ? "admin.announcements_flash_created"
                                                : "admin.announcements_flash_saved"),
                          Json{{"id", saved.value}, {"draft", draft}});
    // Uses saved.value because the posted id is 0 for a new draft. Status 303 makes the browser
    // fetch the page with GET, so reloading it does not send the form again.
    if (draft)
      return http::Redirect(w, r, "/admin/announcements?ok=draft&edit=" + std::to_string(saved.value), 303);
    return http::Redirect(w, r, created ? "/admin/announcements?ok=created" : "/admin/announcements?ok=updated", 303);
  }
  if (action == "delete") {
    if (Error err = DeleteAnnouncementAdmin(id)) return failed(storeMessage(err, lang));
    if (as_json) return jsonResponse(w, true, TLang(lang, "admin.announcements_flash_deleted"));
    return http::Redirect(w, r, "/admin/announcements?ok=deleted", 303);
  }
  // Both known actions return above, so only a missing or unknown action gets here.
  failed(TLang(lang, "admin.announcements_unknown_action"));
}

}  // namespace lm
