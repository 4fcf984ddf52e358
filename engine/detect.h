// Detection: which byte ranges of a file the infection occupies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infection.h"
#include "file_system.h"
#include "native_path.h"

namespace maya {

// The text after the last full stop of path (or all of it), lower-cased A-Z only.
std::string GetFileExtension(const std::string& path);

// The file kind for a path by its extension; false when it is none of ma, mel, mb.
bool FileTypeForPath(const std::string& path, FileType* type);

// Appends every block from startMarker to endMarker (or to the end of the file when
// endMarker is null) to *ranges. False when ranges is null or the file cannot be
// opened; otherwise true when *ranges holds at least one range.
bool ScanMarkers(const std::string& path, std::vector<InfectedRange>* ranges, const char* startMarker,
                 const char* endMarker, bool includeEnd);

// Fills *record for the file at path; true when the file is infected.
bool DetectInfection(const std::string& path, VirsData* record);

// As DetectInfection, but reads the file under its native name while the record keeps
// the narrow path. Lets the walk examine files whose names the narrow form cannot hold.
bool DetectInfectionAt(const PathString& file, const std::string& path, VirsData* record);
bool DetectInfectionAt(IFileReader& fs, const PathString& file, const std::string& path, VirsData* record);

// As DetectInfectionAt, for callers that must not take an unread file for a clean one:
// when a Maya file cannot be opened, or a read fails part way, *unreadable gets the
// system's reason and the record no range at all. *unreadable stays empty for a file
// that was read, and for a name that leads to no regular file.
// With read: the stamp of the open file when it was read whole and nothing about it
// changed while it was read (its change time included), so the verdict belongs to
// exactly that stamp; size -1 otherwise.
bool ExamineFileAt(IFileReader& fs, const PathString& file, const std::string& path, VirsData* record,
                   std::string* unreadable, FileStamp* read = nullptr);

// Appends the blocks of an open file of the given kind; the failure of a read that came
// before the scan was done.
IoResult DetectOpenFile(IFileReader& fs, FileHandle file, FileType type, std::vector<InfectedRange>* ranges);

}  // namespace maya
