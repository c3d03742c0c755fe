#pragma once
// Stores write only real files of their own: a symbolic link where a store
// keeps its file would send the user's data (tokens, records) wherever the
// link points. Deletes work the same way round: they remove only what the
// app wrote, by its own names, and never reach through a link.

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>

namespace norvo {

// Whether `path` itself is a symbolic link (dangling or not).
bool isSymbolicLink(const QString& path);

// Run before a store writes `path`: a symbolic link there is removed (never
// what it points to) so the write makes a real file in its place, and `tag`
// logs it. False when a link is there and cannot be removed: the write must
// not go on.
bool replaceSymbolicLink(const QString& path, const std::string& tag);

// What the app writes into one of its folders, by name.
struct OwnEntries {
  // Names of the plain files the app writes there.
  std::function<bool(const QString& name)> file;
  // Names of the folders the app makes there (none when unset), and what it
  // writes inside them.
  std::function<bool(const QString& name)> folder;
  std::shared_ptr<const OwnEntries> inside;
};

// The temporary names an atomic write (QSaveFile) leaves behind when it was
// cut short: `name` + "." + six letters or digits.
bool isSaveFileLeftover(const QString& entry, const QString& name);

struct OwnFilesRemoval {
  int removed = 0;     // files and folders deleted
  QStringList kept;    // entries that are not the app's (or are links), left as they were
  QStringList failed;  // the app's own entries that could not be deleted
  bool folderRemoved = false;
};

// Deletes from `folder` what `own` names, and nothing else:
// - a link at `folder` itself is followed (a folder the user put on another
//   disk keeps working), a link anywhere below it never is: links are left
//   as they are, whatever their name;
// - only plain files and folders of this user whose names `own` lists go,
//   folders with what `own.inside` lists in them; a folder of ours that
//   still holds something else stays;
// - with `removeFolder`, `folder` goes too when it is a real folder (not a
//   link) left empty.
// Works on open folder handles, so a folder swapped for a link midway is
// not followed either.
OwnFilesRemoval removeOwnFiles(const QString& folder, const OwnEntries& own, bool removeFolder);

// Files the app appends to in the user's folders (a session's log) are
// opened only when they are a regular file of this user with one link:
// a symbolic or hard link would write into, and later upload, a file of the
// user's, and a FIFO or device would block the event loop or act on open.
// Nothing is ever followed, and no open waits.
//
// Opens `path` for appending, created (0600) when missing. Whatever else is
// there (a link of either kind, a FIFO, socket, device, folder, a file of
// another user) is set aside: renamed to a free name beside it, never
// opened, written or deleted, and `tag` logs what it was, why and where it
// went; then a fresh file is made. An existing file of ours keeps its
// content and is made 0600. Returns the open descriptor (close-on-exec);
// throws std::runtime_error when no file of ours can be had.
int openOwnFileForAppend(const QString& path, const std::string& tag);

// Opens `path` for reading, on the same terms, but sets nothing aside:
// -1 with `why` set when it is missing (`why` "missing") or is not a regular
// file of this user with one link (what it is instead).
int openOwnFileForReading(const QString& path, std::string& why);

}  // namespace norvo
