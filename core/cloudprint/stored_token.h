#pragma once
// Signing out of the stored sign-in: the token file the next start would load again.

#include "base/error.h"

namespace zembrit {
class AppContext;
}

namespace zembrit::cloudprint {

// Removes the stored OAuth token of the context's preference folder; no file is no failure.
Result<> forget_stored_token(const AppContext& context);

}  // namespace zembrit::cloudprint
