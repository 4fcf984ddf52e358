/*
 * Maps a file path to a backup stem under folder, mirroring its path below the longest root that
 * contains it and making the folders on the way.
 */
#include "backup_folder.h"

#include <filesystem>
#include <system_error>

namespace maya {

PathString BackupStemUnder(const PathString& folder, const std::vector<PathString>& roots, const PathString& path,
                           std::string* failure) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Absolute, normalised forms let relative paths and ".." parts compare with the roots.
    const fs::path file = fs::absolute(fs::path(path), error).lexically_normal();
    fs::path below;
    std::size_t longest = 0;
    for (const PathString& root : roots) {
        const fs::path rootPath = fs::absolute(fs::path(root), error).lexically_normal();
        // A file given itself as the root keeps its name alone.
        const fs::path relative = file == rootPath ? file.filename() : file.lexically_relative(rootPath);
        // A file outside the root gives a path starting with "..". An empty result means the two
        // cannot be related. Among roots of equal length the later one wins. For example,
        // /data/maya/a.ma under the roots /data and /data/maya gives a.ma.
        if (relative.empty() || *relative.begin() == ".." || rootPath.native().size() < longest) continue;
        below = relative;
        longest = rootPath.native().size();
    }
    // For example, /data/x.ma with no root gives data/x.ma under folder.
    if (below.empty()) below = file.relative_path();
    const fs::path stem = fs::path(folder) / below;
    // On success this call clears error, so only its own failure is reported.
    fs::create_directories(stem.parent_path(), error);
    if (error) {
        *failure = "cannot create the backup folder " + Utf8FromNative(stem.parent_path().native()) + ": " +
                   error.message();
        return PathString();
    }
    return stem.native();
}

}  // namespace maya
