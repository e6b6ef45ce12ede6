#pragma once
// Handing a sign-in token from the OAuth callback route or a deep link to the engine's one
// consumer of OAuth callbacks, over the context's callback channel (capacity 1).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/fwd.h"
#include "base/error.h"
#include "context/settings_cells.h"
#include "types/fwd.h"

namespace zembrit {

using OAuthCallbackSender = std::shared_ptr<async::Mutex<async::Sender<OAuthCallbackEvent>>>;
using OAuthCallbackReceiver = std::shared_ptr<async::Mutex<async::Receiver<OAuthCallbackEvent>>>;

// Stores `code` as the token, then hands the event over (waiting while one is unreceived).
boost::asio::awaitable<Result<>> send_oauth_callback(OAuthToken& token, const OAuthCallbackSender& sender,
                                                     std::string code, std::optional<std::string> state);
// The next event, or nullopt when every sender is gone.
boost::asio::awaitable<std::optional<OAuthCallbackEvent>> receive_oauth_callback(
    const OAuthCallbackReceiver& receiver);

}  // namespace zembrit
