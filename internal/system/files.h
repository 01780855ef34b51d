#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"

namespace talvorn::system {

// True when stat(2) of `path` (following links) succeeds.
bool FileExists(const std::string& path);

// Replaces the content of `path` with `text` so that a reader, a crash or a
// power loss sees either the old content or the new one, never a mix: the
// text goes to a hidden staging file beside the target, which is flushed to
// disk and renamed over it, and the directory is flushed too. A new file gets
// `mode` less the umask; an existing one keeps its mode and owner. Where
// `path` is a symbolic link, the file it points to is replaced and the link
// stays. A file whose content already equals `text` is left untouched.
// Staging files of this target that a killed run left behind are removed.
// An existing target that is neither a regular file nor a directory (a
// device) is written in place. Returns whether the content changed (true for
// a new file). Errors before the rename name `path` and the failing call
// ("open PATH: ...", "write PATH: ...", "chown PATH: ...", "chmod PATH: ...",
// "sync PATH: ...", "close PATH: ...", "rename PATH: ..."): the old content is
// intact (a device, written in place, may hold part of the new text) and no
// staging file remains. The one step after the rename, flushing the
// directory, fails with "open DIR: ..." or "sync DIR: ...": the new content
// is then in place (only not yet sure to survive a power loss), and the
// caller is not told that it changed. Callers that restart services
// therefore decide from the files on disk and what each service was started
// with, using this result only to add to that, so such a failure cannot
// lose a restart.
[[nodiscard]] Result<bool> WriteFile(const std::string& path, std::string_view text, mode_t mode);

// Staging names: ".NAME.tvn-new-" and six characters, in the directory of
// the target NAME, so that the final rename stays within one file system.
// StagingPattern gives that path with "XXXXXX" for the six characters (the
// form mkstemp(3) and mkdtemp(3) take).
std::string StagingPattern(const std::string& dir, const std::string& name);

// Removes staging files, links and directories (with their content) of
// NAME in `dir` that a killed run left behind. Prints nothing; what cannot be
// removed stays.
void RemoveStaleStagingFiles(const std::string& dir, const std::string& name);

// fsync(2) of a directory, so that a rename or a new entry in it survives a
// power loss. Errors read "open DIR: ..." or "sync DIR: ...".
[[nodiscard]] Result<> SyncDirectory(const std::string& dir);

// fsync(2) of a file, so that its content is on disk before it is renamed
// into place. A symbolic link at `path` is refused. Errors read
// "open PATH: ..." or "sync PATH: ...".
[[nodiscard]] Result<> SyncFile(const std::string& path);

// Points the symbolic link `link` (an absolute path) at `target` so that the
// path always resolves: a new link is made under a staging name in the same
// directory and renamed over whatever is at `link` (a file, a link, or an
// empty directory, which is removed first since a rename cannot replace
// it), and the directory is flushed. A link that already names `target` is
// left alone. Staging entries of `link` that a killed run left behind are
// removed. Errors name both: "symlink TARGET LINK: ..."; the directory flush
// after the rename fails as SyncDirectory does, with the new link in place.
[[nodiscard]] Result<> ReplaceLink(const std::string& target, const std::string& link);

// chmod(2) that refuses to follow a symbolic link, so that an unpacked
// archive member that is a link cannot make its target world-readable and
// executable. Errors read "open PATH: ..." (a link gives "too many levels of
// symbolic links") or "chmod PATH: ...".
[[nodiscard]] Result<> ChmodNoFollow(const std::string& path, mode_t mode);

// A change of permission bits (the 07777 part of a mode), from and to.
struct ModeChange {
  mode_t from;
  mode_t to;
};

// Clears `bits` from the mode of the existing regular file at `path`
// (through symbolic links), keeping every other bit. Returns the change, or
// nothing when there was none to make: `path` does not exist (or cannot be
// looked at), is not a regular file, or has none of `bits`. The error reads
// "chmod PATH: ...".
[[nodiscard]] Result<std::optional<ModeChange>> RemoveModeBits(const std::string& path, mode_t bits);

// The whole content of `path`. Errors read "open PATH: ..." or
// "read PATH: ..." (a directory gives "read PATH: is a directory").
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Creates `path` and any missing parents with `mode` (less the umask).
// Existing directories are left as they are.
[[nodiscard]] Result<> MakeDirectories(const std::string& path, mode_t mode);

// Joins two path pieces with one "/" and cleans the result (no doubled or
// trailing separators, no "." pieces; ".." resolved lexically).
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace talvorn::system
