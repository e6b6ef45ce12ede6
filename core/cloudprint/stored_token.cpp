/*
 * Removes the stored sign-in by handing the preference folder to the token store.
 */
#include "cloudprint/stored_token.h"

#include "app_state/token_store.h"

namespace zembrit::cloudprint {

Result<> forget_stored_token(const std::filesystem::path& preference_dir) {
  return app_state::remove_oauth_token(preference_dir);
}

}  // namespace zembrit::cloudprint
