// Detection: which byte ranges of a file the infection occupies.
#pragma once

#include <string>
#include <vector>

#include "infection.h"
#include "native_path.h"

namespace maya {

class FileSystem;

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
bool DetectInfectionAt(FileSystem& fs, const PathString& file, const std::string& path, VirsData* record);

}  // namespace maya
