// Files of the document root as the public pages reach them.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"

namespace lm {

// The absolute path of slug/rel below document.root when neither the
// lexical path nor any link on the way leads out of the project's folder.
// A missing
// configuration or an escape is an error; a missing file is not (reading
// or serving it fails as usual). `file` gets the file's status when the
// check read it on the way (no link followed); else none.
Result<std::string> resolvePublicDocFile(std::string_view slug, std::string_view rel, fs::FileInfo* file = nullptr);

// Where a project's folder really lies (the root's real path, then the
// slug), "" without a resolvable root. A folder that is itself a link
// leads elsewhere, so nothing reached through it lies inside this.
std::string publicProjectRealFolder(std::string_view slug);

// Whether the project of a slug is hidden: its row says so, or, when the
// lookup fails or finds no row (a folder not indexed yet), its settings
// file does.
bool publicProjectHidden(std::string_view slug);

}  // namespace lm
