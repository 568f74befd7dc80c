// schema.org structured data of the public pages as JSON-LD documents,
// built from the SEO fields of the page model (site/seo.h). Each document
// is compact JSON with keys in ascending byte order and "<", ">", "&",
// U+2028 and U+2029 escaped, so it can never end its script element.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "render/page_model.h"

namespace lm {

// Compact text with every object's keys sorted; "{}" when encoding fails.
std::string marshalJSONLD(const Json& obj);
// A BreadcrumbList of crumbs {"position", "name", "url"}; a position that
// is not a positive integer becomes the crumb's place in the list.
Json buildBreadcrumbJSONLD(const std::vector<std::map<std::string, std::string>>& crumbs);

// The ItemList's "itemListElement" array as text: the projects' cards,
// their urls under site_base.
std::string homeItemListElements(const Json& projects, std::string_view site_base);
// homeItemListElements of the page's Projects, given the site base: a kept
// copy of it.
using HomeItems = std::function<std::string(std::string_view site_base)>;
// WebSite; ItemList (when Projects is not empty); BreadcrumbList.
std::vector<std::string> buildHomeJSONLD(const TemplateData& td, const HomeItems& items = nullptr);
// CollectionPage; BreadcrumbList.
std::vector<std::string> buildProjectJSONLD(const TemplateData& td, std::string_view name,
                                            std::string_view description);
// TechArticle (project brief) or BlogPosting; BreadcrumbList; WebPage.
std::vector<std::string> buildEntryJSONLD(const TemplateData& td, std::string_view title,
                                          std::string_view description, std::string_view project_name);
// WebPage; BreadcrumbList.
std::vector<std::string> buildWebPageJSONLD(const TemplateData& td);

}  // namespace lm
