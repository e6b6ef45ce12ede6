#include "cloudprint/stored_token.h"

#include "app_state/token_store.h"
#include "context/context.h"

namespace zembrit::cloudprint {

Result<> forget_stored_token(const AppContext& context) {
  return app_state::remove_oauth_token(context.preference_dir);
}

}  // namespace zembrit::cloudprint
