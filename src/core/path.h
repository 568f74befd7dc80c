// Lexical path handling for "/"-separated paths (URL paths and file paths).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lm::path {

// The usual lexical clean: repeated "/" become one, "." elements go, an
// element followed by ".." goes with it, ".." right after the root of a
// rooted path goes, a trailing "/" goes; an empty result is ".".
std::string Clean(std::string_view p);
// Joins non-empty elements with "/" and cleans the result ("" when all empty).
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
// Last element ("." for empty, "/" for the root), trailing slashes ignored.
std::string Base(std::string_view p);
// All but the last element, cleaned.
std::string Dir(std::string_view p);
// Extension of the last element, from its last "." ("" when none).
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// Whether p is root or lies below it, compared as written (both cleaned
// alike; "/" holds every path; an empty one holds none, nor is held).
bool Inside(std::string_view root, std::string_view p);

// File-system forms, relative to the working directory.
std::string Abs(std::string_view p);  // cleaned absolute path
// Path of target relative to base (both cleaned, both absolute or both
// relative); false when it cannot be expressed.
bool Rel(std::string_view base, std::string_view target, std::string* out);
std::string WorkingDir();
// chdir, through which the program changes its working directory (the
// one WorkingDir gives is read once and kept until then). 0 or an errno.
int ChangeDir(const std::string& dir);
// Moves with every ChangeDir: what a caller found relative to the working
// directory holds while this stays the same.
uint64_t WorkingDirGeneration();

}  // namespace lm::path
