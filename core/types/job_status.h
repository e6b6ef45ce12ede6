#pragma once
// Job status words and hook event names shared by the producers, the job engine and the UI.

#include <string_view>

namespace zembrit::job_status {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kProcessing = "processing";  // stored by the job loop while it prints
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
// Canceled before it started printing (executor::cancel_job).
inline constexpr std::string_view kCanceled = "canceled";
// An IPP job made by Create-Job that waits for its document (Send-Document).
inline constexpr std::string_view kHeld = "held";

}  // namespace zembrit::job_status

namespace zembrit::job_origin {

inline constexpr std::string_view kCloud = "cloud";
inline constexpr std::string_view kApi = "api";
inline constexpr std::string_view kIpp = "ipp";
inline constexpr std::string_view kUi = "ui";

}  // namespace zembrit::job_origin

namespace zembrit::hook_event {

inline constexpr std::string_view kCreated = "created";
inline constexpr std::string_view kQueue = "queue";
inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kFetch = "fetch";
inline constexpr std::string_view kPrepare = "prepare";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kError = "error";

}  // namespace zembrit::hook_event
