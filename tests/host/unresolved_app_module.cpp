// An app module that needs a function no library provides: loading it must
// fail as a whole, not at the first call.

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int norvo_test_function_nobody_defines();

namespace norvo {
class EngineContext;
}

FAKE_EXPORT int norvo_app_main(norvo::EngineContext*) { return norvo_test_function_nobody_defines(); }
