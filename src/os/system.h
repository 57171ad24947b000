// The few operating-system facts the launcher needs. Texts and paths are UTF-8 everywhere; the
// Windows side turns them into wide characters where it meets the system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "os/file_descriptor.h"

namespace qb {

// The user's home directory ($HOME; on Windows %USERPROFILE%), or "" when it cannot be determined.
std::string HomeDirectory();

std::string WorkingDirectory();

// The value of an environment variable, or "" when it is not set.
std::string EnvironmentValue(const char* name);

// A UTF-8 path as the file system's own, and back (with "/" as the separator on every system).
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

// A path written with "/" as users of this system read it: with backslashes on Windows.
std::string NativePath(std::string utf8);

// Whether `path` names something (following links); with `directories` false, a directory
// does not count.
bool PathExists(const std::string& path, bool directories = true);

// The system's text for an errno value, in lower case as error texts are written here
// ("no such file or directory").
std::string SystemErrorText(int error_number);

// Creates the directory that holds `file_path`, with its parents, when it cannot be examined.
// Failure is not reported: opening the file then reports it.
void EnsureParentDirectory(const std::string& file_path);

// Opens `path` for reading and writing, created with 0666 less the umask, appending.
Result<FileDescriptor> OpenForAppend(const std::string& path);

// The whole content of a regular file of at most `limit` bytes. Anything else (a FIFO, a device,
// a directory) or a longer file is an error, so that no input can make the read endless.
Result<std::string> ReadWholeFile(const std::string& path, size_t limit);

// What a long-running bridge needs of its process before anything else: a write to a closed
// pipe fails instead of ending the process, the standard streams carry bytes unchanged, and the
// soft limit on open files is raised to the hard one (a bridge with many forwarded connections
// needs more than the usual 1024) as far as the system allows.
void PrepareProcess();

}  // namespace qb
