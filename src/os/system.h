// The few operating-system facts the launcher needs.
#pragma once

#include <string>

#include "common/error.h"
#include "os/file_descriptor.h"

namespace qb {

// The user's home directory ($HOME), or "" when it cannot be determined.
std::string HomeDirectory();

std::string WorkingDirectory();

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

// Raises the soft limit on open files to the hard limit, as far as the system allows: a bridge
// with many forwarded connections needs more than the usual 1024. Failure leaves the limit as it is.
void RaiseOpenFileLimit();

}  // namespace qb
