/*
 * Installs a handler on one method channel that logs each incoming call and acknowledges it, and
 * removes it again. The messenger is kept in a file-level pointer so that shutdown clears the
 * handler on the same channel.
 */
#include "data/services/audio_interruption_service.h"

#include "core/app_engine.h"
#include "support/logging.h"
#include "toolkit/method_channel.h"

namespace norvo {

namespace {
BinaryMessenger* g_messenger = nullptr;
}

void AudioInterruptionService::initialize(BinaryMessenger* messenger) {
  // With no messenger passed and no engine context, nothing is installed, yet the initialized line
  // below is still logged.
  if (!messenger && AppEngine::context()) messenger = AppEngine::context()->messenger();
  g_messenger = messenger;
  if (g_messenger) {
    MethodChannel(g_messenger, kChannelName).setMethodCallHandler([](const MethodCall& call, MethodReply reply) {
      logLine("🎧 Audio interruption call: " + call.method);
      reply.success();
    });
  }
  logLine("🎤 AudioInterruptionService initialized");
}

void AudioInterruptionService::shutdown() {
  // Clearing the pointer afterwards makes a second shutdown a no-op.
  if (g_messenger) MethodChannel(g_messenger, kChannelName).setMethodCallHandler({});
  g_messenger = nullptr;
}

}  // namespace norvo
