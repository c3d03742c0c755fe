#pragma once
// Forgetting a recording session: every local trace of it goes, in one order
// that every path shares (END acknowledged, cancelled, expired, emptied,
// completed as a pending upload, cancelled as a pending card).
//
// The session record is first marked END-acknowledged and removed last, so a
// crash anywhere in between leaves a marked record that the start-up repair
// (ChunkUploadManager::repairInterruptedWipes) finishes. The chunk rows go in
// one transaction before any file is deleted. The first failing step stops the
// rest and reaches the caller.

#include <QCoroTask>
#include <functional>

#include "core/recording/audio_file_controller.h"
#include "support/logging.h"
#include <string>
#include <utility>
#include <vector>

namespace norvo {

using ForgetLog =
    std::function<void(const std::string& text, const std::vector<std::pair<std::string, std::string>>& data)>;

// Chunk files a forget must leave on disk, by chunk id.
using KeepChunkFile = audio_file_controller::KeepChunk;

// The level a line of a forget shows at: its routine steps are debug lines;
// a failure, and audio kept on disk, show by default.
LogLevel forgetLineLevel(const std::string& text);

// Removes the session's chunk rows, legacy voice-note entry, raw chunk folder,
// disclosure record, acked-through mark and, last, its record. Lines go to
// `log` (the console, at forgetLineLevel, when none is given). A session that was delivered
// passes `keep`: the chunk files it names hold audio the service never
// acknowledged and stay, with the folder and its owner mark, until the
// logout's wipe.
QCoro::Task<> forgetSession(std::string sessionId, ForgetLog log = {}, KeepChunkFile keep = {});

}  // namespace norvo
