// The stamp of a file from a stat the caller already made, for POSIX callers that
// stat files themselves.
#pragma once

#include <sys/stat.h>

#include "file_system.h"

namespace maya {

FileStamp StampOf(const struct stat& st);

}  // namespace maya
