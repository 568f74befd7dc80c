// JSON forms of the configuration blocks and settings records.
//
// Decode* read a JSON object over the record in place: member names match
// ignoring letter case, unknown members are ignored, absent and null
// members leave the field alone (an optional flag set to null becomes
// unset), maps are merged key by key. A member of the wrong type is an
// error naming the member by its path ("database.mysql.port"); it keeps
// its field as it was, and every other member is still read. Encode*
// write members in file order with the "left out when empty" rules of
// each file.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "config/project_settings.h"
#include "config/site_settings.h"
#include "core/json.h"

namespace lm::codec {

Error DecodeConfig(const Json& obj, Config& cfg);
// The same, with the text of every member that failed added to
// every_error (the error returned is the first).
Error DecodeConfig(const Json& obj, Config& cfg, std::vector<std::string>* every_error);
Error DecodeSiteSettings(const Json& obj, SiteSettings& s);
Error DecodeProjectOverride(const Json& obj, ProjectOverride& p);
Error DecodeIPGeo(const Json& obj, IPGeoConfig& g);

Json EncodeServer(const ServerConfig& s);
// Normalised block: the legacy flat members are empty and left out.
Json EncodeDatabase(const DatabaseConfig& d);
Json EncodeToken(const TokenConfig& t);
Json EncodeAdmin(const AdminConfig& a);
Json EncodeIPGeo(const IPGeoConfig& g);
Json EncodeOAuth2(const OAuth2Config& o);
Json EncodeApp(const AppConfig& a);
Json EncodeDocument(const DocumentConfig& d);
Json EncodeLanguage(const LanguageConfig& l);
Json EncodeTemplate(const TemplateConfig& t);
Json EncodeEngage(const EngageConfig& e);
Json EncodeShare(const ShareConfig& s);
Json EncodeTopNavLink(const TopNavLink& l);
Json EncodeReindexSchedule(const ReindexScheduleConfig& r);
Json EncodeProject(const ProjectOverride& p);

// The deployment blocks config.json holds, in file order.
Json EncodeDeploymentSeed(const Config& cfg);
Json EncodeSiteSettings(const SiteSettings& s);

}  // namespace lm::codec
