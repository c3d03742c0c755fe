#pragma once
// The result of every call of the older REST client.

#include "support/json.h"

namespace norvo {

struct RestCallback {
  bool isSuccess = false;
  // The decoded JSON body; the body text when it is not JSON; a fixed text
  // on some failures.
  Json data;
  // HTTP status; 200 for a cached answer; -1 when no answer came.
  int statusCode = -1;
};

}  // namespace norvo
