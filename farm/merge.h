// Merging the JSON Lines of a plan's parts into what one run over the plan's PATHs
// prints: each part's per-file objects as they are, one summary, one exit status. A part
// that never reported, died or was interrupted is an error naming it, never clean.
#pragma once

#include <string>
#include <vector>

#include "scan/report.h"

namespace farm {

// --merge --plan FILE PART-OUTPUT...: gives the merged lines and, unless quiet, the
// text summary to output. Returns the exit status one run would have had,
// 2 when a part is missing or did not finish.
int MergeCommand(const std::string& planFile, const std::vector<std::string>& partOutputs, bool quiet,
                 maya::IReportOutput& output);

}  // namespace farm
