#pragma once
// What the update manager knows, and what its workers report to it.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace zembrit::updater {

struct UpdateInfo {
  std::string version;       // the release's tag as the manifest gives it ("v0.3.0")
  std::string download_url;  // the chosen release file
  std::uint64_t size = 0;    // its size as the manifest gives it: a download of any other size fails
  bool operator==(const UpdateInfo&) const = default;
};

namespace status {
struct Idle { bool operator==(const Idle&) const = default; };
struct Checking { bool operator==(const Checking&) const = default; };
struct Available { UpdateInfo info; bool operator==(const Available&) const = default; };
struct Downloading { std::uint8_t progress = 0; bool operator==(const Downloading&) const = default; };
struct Installing { bool operator==(const Installing&) const = default; };
struct ReadyToRestart { std::filesystem::path path; bool operator==(const ReadyToRestart&) const = default; };
struct Error { std::string message; bool operator==(const Error&) const = default; };
}  // namespace status

using UpdateStatus = std::variant<status::Idle, status::Checking, status::Available, status::Downloading,
                                  status::Installing, status::ReadyToRestart, status::Error>;

// The outcome of a check: no newer release, a newer one, or an error text.
struct NoUpdate { bool operator==(const NoUpdate&) const = default; };
using CheckOutcome = std::variant<NoUpdate, UpdateInfo, std::string>;
// The outcome of a download: the installed path or an error text.
using DownloadOutcome = std::variant<std::filesystem::path, std::string>;

namespace message {
struct SetStatus { UpdateStatus status; };
struct CheckCompleted { CheckOutcome outcome; };
struct DownloadProgress { std::uint8_t percent = 0; };
struct DownloadCompleted { DownloadOutcome outcome; };
}  // namespace message

using UpdateMessage = std::variant<message::SetStatus, message::CheckCompleted, message::DownloadProgress,
                                   message::DownloadCompleted>;

// The unbounded many-producer, one-consumer update channel. A send never blocks; once the
// receiving end is gone, sends are dropped.
class UpdateChannel {
 public:
  struct Shared {
    std::mutex mutex;
    std::deque<UpdateMessage> queue;
    bool receiver_alive = true;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // False when the message was dropped.
    bool send(UpdateMessage message) const;

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~Receiver();
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    std::optional<UpdateMessage> try_recv();

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make();
};

}  // namespace zembrit::updater
