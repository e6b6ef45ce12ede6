/*
 * Checks the parts of a DNS-SD service description before it reaches a responder, and splits its
 * type at the "._sub." marker. base_type and subtype read that marker from its two sides, and
 * full_name joins the instance to the base type, so a subtype never becomes part of the full name.
 */
#include "printer/mdns.h"

#include <arpa/inet.h>

namespace zembrit {

namespace {

constexpr std::string_view kSubMarker = "._sub.";

}  // namespace

std::string MdnsServiceInfo::base_type() const {
  const auto at = type.find(kSubMarker);
  // For "_universal._sub._ipp._tcp.local." the marker is found at 10, so the base type starts at
  // 16 and is "_ipp._tcp.local.".
  return at == std::string::npos ? type : type.substr(at + kSubMarker.size());
}

std::optional<std::string> MdnsServiceInfo::subtype() const {
  const auto at = type.find(kSubMarker);
  if (at == std::string::npos) return std::nullopt;
  return type.substr(0, at);
}

std::string MdnsServiceInfo::full_name() const { return instance + "." + base_type(); }

Result<MdnsServiceInfo> make_service_info(std::string type, std::string instance, std::string host,
                                          std::string address, std::uint16_t port,
                                          std::vector<std::pair<std::string, std::string>> txt) {
  // 63 bytes is the size limit of one DNS label. Of the TXT pairs, only the keys are checked
  // below; values pass as given.
  if (instance.empty() || instance.size() > 63)
    return fail(fmt::format("Invalid mDNS instance name: {}", instance));
  if (type.empty() || host.empty()) return fail("Invalid mDNS service type or host name");
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
    return fail(fmt::format("Invalid IPv4 address: {}", address));
  for (const auto& [key, value] : txt) {
    bool ok = !key.empty();
    for (unsigned char c : key) ok = ok && c >= 0x20 && c < 0x7f && c != '=';
    if (!ok) return fail(fmt::format("Invalid TXT key: {}", key));
  }
  return MdnsServiceInfo{std::move(type), std::move(instance), std::move(host), std::move(address), port,
                         std::move(txt)};
}

}  // namespace zembrit
