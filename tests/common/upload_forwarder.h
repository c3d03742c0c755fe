#pragma once
// The socket client's callbacks, handed to whichever chunk upload manager is
// current, as the recorder and the pending uploads hand them: connects and
// disconnects, chunk acknowledgements and the END's.

#include "data/datasource/remote/voice_note_websocket_controller.h"
#include "data/services/chunk_upload_manager.h"
#include "support/tasks.h"

namespace norvo::testing {

struct UploadForwarder final : ILiveAudioWssCallback {
  ChunkUploadManager* manager = nullptr;
  void onSessionConnected() override {
    if (manager) manager->onWebSocketConnected();
  }
  void onSessionDisconnected() override {
    if (manager) manager->onWebSocketDisconnected();
  }
  void onSessionError(const std::string&, const std::string&) override {}
  void onSessionDataResponse(const std::string& type, const std::string& id) override {
    if (manager && type == "chunk_received") startDetached(manager->handleChunkAck(id));
  }
  void onSessionCancelled() override {}
  void onSessionEnded() override {
    if (manager) startDetached(manager->handleEndEventAck());
  }
};

}  // namespace norvo::testing
