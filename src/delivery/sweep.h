// Start-up removal of the temporaries that a run of the shell cut short (a crash,
// a kill, a power cut) left in the folders it writes.
#pragma once

#include <chrono>

#include "platform/paths.h"

namespace delivery {

// Folders that other programs write too are swept only of files untouched this long,
// so that a file another program is writing right now is never taken.
inline constexpr std::chrono::minutes kSharedFolderQuiet{10};

// Removes the hidden temporaries of the shell's own naming: in Documents/Ostrelin
// those of delivery (and of the renderer writing there), in the copies' folder
// those of copies, in the data folder and its "resources" folder those of
// atomic writes, and in the temporary folder those of conversion. Only regular
// files of this user; a user's file, a link or a folder is never touched. Each
// removal is logged. Called once by setup, before any page can write.
void sweep_stale_temporaries(const platform::Paths& paths,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace delivery
