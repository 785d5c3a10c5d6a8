// Lexical path helpers; they never touch the file system. Any thread.
#ifndef VORN_BASE_PATH_H_
#define VORN_BASE_PATH_H_

#include <string>
#include <string_view>

namespace vorn {

// The lexical normal form: single slashes, no "." elements, ".." folded into
// the element before it, ".." at the start of a rooted path dropped, no
// trailing slash except for "/", and "." for an empty result.
std::string CleanPath(std::string_view path);
// The last element after trailing slashes are removed; "." for an empty
// path and "/" for a path of slashes only.
std::string BaseName(std::string_view path);
// All but the last element, cleaned ("." when there is no directory part).
std::string DirName(std::string_view path);
// a + "/" + b, cleaned.
std::string JoinPath(std::string_view a, std::string_view b);
// The extension of path: from its last "." to the end, or "" when a "/" or
// the start of the path comes first.
std::string_view FileExtension(std::string_view path);

}  // namespace vorn

#endif  // VORN_BASE_PATH_H_
