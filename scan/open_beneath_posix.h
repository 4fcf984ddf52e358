// Opening a file or folder below a folder that is open, through no symbolic link: what
// the walk, the guard and the farm parts use to reach a place they found or were told
// of, so that a folder swapped for a link meanwhile cannot lead them anywhere else.
#pragma once

#include <string>

namespace maya {

// Opens path (plain names separated by '/'; empty or "." is the folder itself) below
// the open folder `folder` with the open flags given, through no symbolic link, not
// even the last name, and never above the folder. The kernel does it in one step where
// it has openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); elsewhere one name at a time,
// each with O_NOFOLLOW. -1 with errno set: ELOOP or ENOTDIR where a link or a file
// stands on the way, EXDEV for an absolute path or a "..".
int OpenBeneath(int folder, const std::string& path, int flags);

}  // namespace maya
