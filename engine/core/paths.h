#pragma once
// Where the program and the user's settings live, and the atomic file save.
// Failures raise EInOutError (reason rkIo), never a member of the engine's family.
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/buffer.h"

namespace pelmor {

#ifdef PELMOR_PORTABLE_BUILD
inline constexpr bool PortableBuild = true;
#else
inline constexpr bool PortableBuild = false;
#endif

// Value of an environment variable; empty when unset.
std::string GetEnvText(const std::string& name);
// Folder of the running executable, without a trailing "/".
std::string ProgramFolder();
bool PortableModeActive();
// PELMOR_CONFIG_DIR, else (portable) the program folder, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/Tallowbrook/Pellimor. Not created here.
std::string SettingsFolder();
std::string SettingsFilePath(const std::string& name);
// The folder part of a path: "." when it has none, "/" for a name in the root.
std::string FolderOf(const std::string& path);
// The part after the last "/" (the whole path when it has none).
std::string LastComponent(const std::string& path);
// The path with the extension of its last component replaced (appended when it has none).
std::string ChangeExtension(const std::string& path, const std::string& extension);
// A regular file under that name, symbolic links followed.
bool IsRegularFile(const std::string& path);
// A folder under that name itself (a symbolic link to one is not).
bool IsFolderPath(const std::string& path);
// Present under that name and not a folder (a symbolic link counts, whatever it names).
bool IsFilePath(const std::string& path);
// A file or a folder (or a symbolic link, dangling or not) is present under that name.
bool PathExists(const std::string& path);
// The path's folder with its trailing "/" (empty for a bare name).
std::string FolderPrefixOf(const std::string& path);
// The last path component of each path.
std::vector<std::string> FileNamesOf(const std::vector<std::string>& paths);
// Follows symbolic links of the last path component (a dangling one too) to the name the
// file really has.
std::string ResolveImageLink(const std::string& path);

// fsync of a file's data and of a folder's entries; 0 or the error number. File systems
// that cannot sync a folder (EINVAL) count as done.
int SyncFile(const std::string& path);
int SyncFolder(const std::string& folder);
// SyncFolder of the folder holding path.
int SyncFolderOf(const std::string& path);
// Renames without ever replacing an existing target; 0 or the error number.
int RenameNoReplace(const std::string& source, const std::string& target);

// Work files a trim writes beside a destination D: D's name plus one of these suffixes
// (the swap module says what each holds). No disk may keep a file of its own under such a
// name, or the recovery would take it for a trim's.
inline constexpr char TempSuffix[] = ".pelmor-tmp";
inline constexpr char OldSuffix[] = ".pelmor-old";
inline constexpr char RecordSuffix[] = ".pelmor-swap";
inline constexpr char RunRecordSuffix[] = ".pelmor-run";
inline constexpr const char* WorkSuffixes[] = {TempSuffix, OldSuffix, RecordSuffix, RunRecordSuffix};
// The work suffix the name ends with, or empty.
std::string WorkSuffixOf(const std::string& name);

// Replaces the file's content through fileName + ".tmp", fsync and rename; on failure
// the old file is untouched and no temporary file is left.
void SaveFileAtomic(const std::string& fileName, const TBytes& content);
void SaveFileAtomic(const std::string& fileName, std::string_view content);

}  // namespace pelmor
