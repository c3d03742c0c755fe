#pragma once
// The voice-sample check: POST "/auth/verify-voice", a multipart form with
// "expected_text" and the take as "audio_file". A take counts as a match
// when it is an AAC .m4a of about 10 s (8 to 12 s); anything else (too short,
// too long, not AAC, not an MP4 at all) is a mismatch, so clients can try
// both answers.

#include <memory>

#include "dev_tokens.h"

class QHttpServer;

void registerVoiceRoutes(QHttpServer& server, std::shared_ptr<DevTokens> tokens);
