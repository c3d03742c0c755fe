#pragma once
// Stores write only real files of their own: a symbolic link where a store
// keeps its file would send the user's data (tokens, records) wherever the
// link points.

#include <QString>
#include <string>

namespace norvo {

// Whether `path` itself is a symbolic link (dangling or not).
bool isSymbolicLink(const QString& path);

// Run before a store writes `path`: a symbolic link there is removed (never
// what it points to) so the write makes a real file in its place, and `tag`
// logs it. False when a link is there and cannot be removed: the write must
// not go on.
bool replaceSymbolicLink(const QString& path, const std::string& tag);

}  // namespace norvo
