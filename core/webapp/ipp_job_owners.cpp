/*
 * Remembers, under a mutex, which requesting-user-name asked for each job id, up to a bounded
 * count, and reads that name from a request, giving "anonymous" when it is absent or empty.
 */
#include "webapp/ipp_job_owners.h"

#include <algorithm>

#include "webapp/ipp_server.h"

namespace zembrit::webapp {

void IppJobOwners::remember(std::int64_t job_id, std::string user) {
  std::lock_guard lock(mutex_);
  // Past kMaxRemembered, the lowest ids go first, since the map keeps them in id order.
  owners_.insert_or_assign(job_id, std::move(user));
  while (owners_.size() > kMaxRemembered) owners_.erase(owners_.begin());
}

std::optional<std::string> IppJobOwners::owner(std::int64_t job_id) const {
  std::lock_guard lock(mutex_);
  const auto found = owners_.find(job_id);
  // An unknown or forgotten id gives nullopt, which matches no user's name.
  if (found == owners_.end()) return std::nullopt;
  return found->second;
}

std::string requesting_user(const ipp::Message& request) {
  constexpr std::size_t kMaxNameBytes = 255;
  const ipp::Group* operation = request.group(ipp::group_tag::operation);
  const ipp::Attribute* user = operation ? operation->find("requesting-user-name") : nullptr;
  if (!user || user->values.size() != 1) return "anonymous";
  const auto name = user->value().as_string();
  if (!name || name->empty()) return "anonymous";
  // A 300-byte name is cut to 255 bytes, then moved back while the cut lands on a UTF-8
  // continuation byte.
  std::size_t size = std::min(name->size(), kMaxNameBytes);
  // Cut on a character's first byte, not inside a UTF-8 sequence.
  while (size < name->size() && size > 0 && (static_cast<unsigned char>((*name)[size]) & 0xC0) == 0x80) --size;
  return name->substr(0, size);
}

}  // namespace zembrit::webapp
