// HTML escaping of text: & ' < > " as &amp; &#39; &lt; &gt; &#34;.
#pragma once

#include <string>
#include <string_view>

namespace lm {

std::string HTMLEscape(std::string_view s);
void HTMLEscapeTo(std::string& out, std::string_view s);

}  // namespace lm
