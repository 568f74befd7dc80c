// The functions templates call: safeHTML, safeCSS, isHexColor, asset,
// privacy, maskUsername, maskEmail, maskText, maskURL, maskIP, json, T,
// Tn (T of a count phrase: `Tn "key" n` is the text of "key_one" when n is
// 1 and the pack has it, else of "key"), imGuideURL, imGuideLabel, and dict
// (base map only).
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "tmpl/tmpl.h"

namespace lm {

// Given to the set when it is parsed: T in the default language, json
// gives "null" when encoding fails.
tmpl::FuncMap BaseTemplateFuncs();
// Laid over the base map for one render: T in `lang`, json gives "".
tmpl::FuncMap RenderTemplateFuncs(std::string_view lang);

// The text the masking functions work on: "" for null, strings as they
// are, trusted values as their text, anything else as compact JSON, trimmed.
std::string privacyString(const Json& v);

}  // namespace lm
