// The responder on avahi-daemon: one client and one entry group per instance, driven by a
// threaded poll of its own. Registering adds the service, its subtype and an address record for
// the custom host name to the group and commits it; withdrawing resets and frees the group,
// which makes the daemon send the goodbye packets.

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "platform/avahi_library.h"

#include <pthread.h>

#include <mutex>

#include <fmt/format.h>

#include "printer/mdns.h"

namespace zembrit {

namespace {

// Removes `suffix` once when present and otherwise returns the string unchanged:
// "_ipp._tcp.local." less ".local." is "_ipp._tcp".
std::string without_suffix(const std::string& s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

class AvahiResponder final : public MdnsResponder {
 public:
  // The poll thread is stopped first so no callback runs while the group and client are freed; the
  // poll is freed last because the client was created on its API.
  ~AvahiResponder() override {
    if (poll_) platform::avahi_library().avahi_threaded_poll_stop(poll_);
    if (group_) platform::avahi_library().avahi_entry_group_free(group_);
    if (client_) platform::avahi_library().avahi_client_free(client_);
    if (poll_) platform::avahi_library().avahi_threaded_poll_free(poll_);
  }

  Result<> start() {
    poll_ = platform::avahi_library().avahi_threaded_poll_new();
    if (!poll_) return fail("Failed to create mDNS responder: out of memory");
    int error = 0;
    client_ = platform::avahi_library().avahi_client_new(platform::avahi_library().avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr, nullptr, &error);
    if (!client_) return failf("Failed to create mDNS responder: {}", platform::avahi_library().avahi_strerror(error));
    // The poll thread's first task names it, so it shows as this instance's responder thread.
    const AvahiPoll* api = platform::avahi_library().avahi_threaded_poll_get(poll_);
    const timeval due{};  // long past: runs at once
    api->timeout_new(
        api, &due,
        [](AvahiTimeout* timeout, void* api) {
          // This runs on the poll thread, so the name goes to that thread, not to the caller of
          // start; the one-shot timeout frees itself.
          pthread_setname_np(pthread_self(), "mDNS_daemon");
          static_cast<const AvahiPoll*>(api)->timeout_free(timeout);
        },
        const_cast<AvahiPoll*>(api));
    if (platform::avahi_library().avahi_threaded_poll_start(poll_) < 0) return fail("Failed to create mDNS responder: no poll thread");
    return {};
  }

  Result<> register_service(const MdnsServiceInfo& info) override {
    const std::string base = info.base_type();
    if (!base.ends_with("._tcp.local.") && !base.ends_with("._udp.local."))
      return failf("Invalid mDNS service type: {}", info.type);
    if (!info.host.ends_with(".local.")) return failf("Invalid mDNS host name: {}", info.host);
    AvahiAddress address;
    // Only IPv4 is accepted, matching the AVAHI_PROTO_INET used for every record of the group.
    if (!platform::avahi_library().avahi_address_parse(info.address.c_str(), AVAHI_PROTO_INET, &address))
      return failf("Invalid IPv4 address: {}", info.address);

    // Avahi takes the type without the domain and the host without its trailing dot:
    // "printer.local." becomes "printer.local".
    const std::string type = without_suffix(base, ".local.");
    const std::string host = without_suffix(info.host, ".");
    AvahiStringList* txt = nullptr;
    // avahi_string_list_add_pair returns the new head, so each result is reassigned; the list is
    // freed below on every path.
    for (const auto& [key, value] : info.txt) txt = platform::avahi_library().avahi_string_list_add_pair(txt, key.c_str(), value.c_str());

    // mutex_ orders register and withdraw against each other; the poll lock keeps the poll thread
    // out of the client and group while they change.
    std::lock_guard lock(mutex_);
    platform::avahi_library().avahi_threaded_poll_lock(poll_);
    auto unlock = [this] { platform::avahi_library().avahi_threaded_poll_unlock(poll_); };
    // Resetting an existing group drops the previous registration, so one instance advertises at
    // most one service at a time.
    if (group_) {
      platform::avahi_library().avahi_entry_group_reset(group_);
    } else {
      group_ = platform::avahi_library().avahi_entry_group_new(client_, nullptr, nullptr);
    }
    // A failed avahi_entry_group_new leaves group_ null, and the client's errno carries the reason
    // into rc.
    int rc = group_ ? 0 : platform::avahi_library().avahi_client_errno(client_);
    if (rc == 0)
      rc = platform::avahi_library().avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                info.instance.c_str(), type.c_str(), nullptr, host.c_str(),
                                                info.port, txt);
    if (rc == 0 && info.subtype()) {
      const std::string subtype = *info.subtype() + "._sub." + type;
      rc = platform::avahi_library().avahi_entry_group_add_service_subtype(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                 info.instance.c_str(), type.c_str(), nullptr, subtype.c_str());
    }
    if (rc == 0)
      rc = platform::avahi_library().avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                         host.c_str(), &address);
    if (rc == 0) rc = platform::avahi_library().avahi_entry_group_commit(group_);
    // full_name_ changes only after a successful commit; withdraw matches against it.
    if (rc == 0) full_name_ = info.full_name();
    // Any failure resets the group so no partial set of records stays published; the group itself
    // is kept for the next registration.
    if (rc != 0 && group_) platform::avahi_library().avahi_entry_group_reset(group_);
    unlock();
    platform::avahi_library().avahi_string_list_free(txt);
    if (rc != 0) return failf("Failed to register mDNS service {}: {}", info.full_name(), platform::avahi_library().avahi_strerror(rc));
    return {};
  }

  Result<> withdraw(const std::string& full_name) override {
    std::lock_guard lock(mutex_);
    // With nothing registered, or a different name, withdrawing succeeds without effect.
    if (!group_ || full_name != full_name_) return {};
    platform::avahi_library().avahi_threaded_poll_lock(poll_);
    int rc = platform::avahi_library().avahi_entry_group_reset(group_);
    // The group is freed even when the reset failed, so a later register_service creates a fresh
    // one.
    platform::avahi_library().avahi_entry_group_free(group_);
    group_ = nullptr;
    full_name_.clear();
    platform::avahi_library().avahi_threaded_poll_unlock(poll_);
    if (rc != 0) return failf("{}", platform::avahi_library().avahi_strerror(rc));
    return {};
  }

 private:
  std::mutex mutex_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::string full_name_;
};

}  // namespace

Result<std::shared_ptr<MdnsResponder>> create_avahi_responder() {
  auto responder = std::make_shared<AvahiResponder>();
  // On a failed start the responder is destroyed here, and its destructor frees whatever start had
  // created.
  ZEMBRIT_TRY(responder->start());
  return responder;
}

}  // namespace zembrit
