/*
 * Defines the engine's event values as two-level tagged unions. Each family (printer, preset,
 * print job, cloud print, system) is a std::variant of small payload structs, and AppEvent is a
 * variant of those families. EventVariant gives implicit construction from exactly one of its
 * alternative types, type tests, pointer access and member-wise equality. AppEvent adds a second
 * implicit constructor that takes a bare payload struct, works out which family can hold it and
 * wraps it in that family first, so a sender never has to name the family. The fmt_debug overloads
 * at the end render any level as Family(Variant(...)) text.
 */
#pragma once
// Engine events: what the engine and the UI announce on the engine's one broadcast channel, each
// module through the EventSink of its dependency struct. Plain values; every receiver gets its
// own copy.
//
//   deps.events.send(PrintJobEvent::StatusChanged{job.id, "queued"});
//   if (auto* e = event.get_if<PrintJobEvent>()) ...

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "types/preferences.h"
#include "types/print_job.h"
#include "types/print_preset.h"
#include "types/printer.h"

#include "types/debug.h"

namespace zembrit {

namespace detail {
// True when T, with references and const/volatile stripped, is exactly one of Ts; a const
// PrinterEventAdded& argument therefore matches PrinterEventAdded.
template <class T, class... Ts>
inline constexpr bool one_of_v = (std::is_same_v<std::remove_cvref_t<T>, Ts> || ...);

// A variant whose alternatives are distinct payload structs; constructible from any of them.
template <class... Ts>
struct EventVariant {
  // Following std::variant's rule, a default-built EventVariant holds its first listed
  // alternative, e.g. a PrinterEventAdded with a default Printer.
  std::variant<Ts...> value;

  EventVariant() = default;
  // Only exact alternative types pass the constraint, so an argument that merely converts to one
  // (a string, an int) never picks this constructor. This keeps construction unambiguous when
  // families are nested inside AppEvent.
  template <class T>
    requires one_of_v<T, Ts...>
  EventVariant(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  // is and get_if take the alternative type itself; get_if gives null when another alternative is
  // held.
  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  // Compares which alternative is held, then the payloads with their own defaulted ==.
  bool operator==(const EventVariant&) const = default;
};
}  // namespace detail

struct PrinterEventAdded { Printer printer; bool operator==(const PrinterEventAdded&) const = default; };
// Every alternative is its own named struct, so Removed and Selected, which both hold only a name,
// stay distinct types in the variant and can be told apart by type.
struct PrinterEventRemoved { std::string name; bool operator==(const PrinterEventRemoved&) const = default; };
struct PrinterEventUpdated { Printer printer; bool operator==(const PrinterEventUpdated&) const = default; };
struct PrinterEventStatusChanged {
  std::string name;
  std::string status;
  bool operator==(const PrinterEventStatusChanged&) const = default;
};
struct PrinterEventSelected { std::string name; bool operator==(const PrinterEventSelected&) const = default; };

struct PrinterEvent : detail::EventVariant<PrinterEventAdded, PrinterEventRemoved, PrinterEventUpdated,
                                           PrinterEventStatusChanged, PrinterEventSelected> {
  using EventVariant::EventVariant;
  using Added = PrinterEventAdded;
  using Removed = PrinterEventRemoved;
  using Updated = PrinterEventUpdated;
  using StatusChanged = PrinterEventStatusChanged;
  using Selected = PrinterEventSelected;
};

struct PresetEventAdded { PrintPreset preset; bool operator==(const PresetEventAdded&) const = default; };
struct PresetEventRemoved { std::string name; bool operator==(const PresetEventRemoved&) const = default; };
struct PresetEventUpdated { PrintPreset preset; bool operator==(const PresetEventUpdated&) const = default; };
struct PresetEventSetDefault { std::string name; bool operator==(const PresetEventSetDefault&) const = default; };
struct PresetEventSelected { std::string name; bool operator==(const PresetEventSelected&) const = default; };

struct PresetEvent : detail::EventVariant<PresetEventAdded, PresetEventRemoved, PresetEventUpdated,
                                          PresetEventSetDefault, PresetEventSelected> {
  using EventVariant::EventVariant;
  using Added = PresetEventAdded;
  using Removed = PresetEventRemoved;
  using Updated = PresetEventUpdated;
  using SetDefault = PresetEventSetDefault;
  using Selected = PresetEventSelected;
};

// The job of Created is held by value: the event owns its copy.
struct PrintJobEventCreated { PrintJob job; bool operator==(const PrintJobEventCreated&) const = default; };
// Carries only the job id and the new status word, not the job record.
struct PrintJobEventStatusChanged {
  std::int64_t job_id = 0;
  std::string status;
  bool operator==(const PrintJobEventStatusChanged&) const = default;
};
struct PrintJobEventCompleted { std::int64_t job_id = 0; bool operator==(const PrintJobEventCompleted&) const = default; };
struct PrintJobEventFailed {
  std::int64_t job_id = 0;
  std::string error;
  bool operator==(const PrintJobEventFailed&) const = default;
};
struct PrintJobEventCanceled { std::int64_t job_id = 0; bool operator==(const PrintJobEventCanceled&) const = default; };
// A payload with no fields still needs its own empty struct, with ==, so the family's defaulted
// equality compiles.
struct PrintJobEventAllJobsUpdated { bool operator==(const PrintJobEventAllJobsUpdated&) const = default; };

struct PrintJobEvent
    : detail::EventVariant<PrintJobEventCreated, PrintJobEventStatusChanged, PrintJobEventCompleted,
                           PrintJobEventFailed, PrintJobEventCanceled, PrintJobEventAllJobsUpdated> {
  using EventVariant::EventVariant;
  using Created = PrintJobEventCreated;
  using StatusChanged = PrintJobEventStatusChanged;
  using Completed = PrintJobEventCompleted;
  using Failed = PrintJobEventFailed;
  using Canceled = PrintJobEventCanceled;
  using AllJobsUpdated = PrintJobEventAllJobsUpdated;
};

struct CloudPrintEventEstablished { std::string text; bool operator==(const CloudPrintEventEstablished&) const = default; };
// Reasons of a Disconnected event that say more than that the connection ended: the server
// signed the user out, or the connection stands but the channel's subscription is not confirmed
// (the reason begins with the second text).
inline constexpr std::string_view kCloudUnauthorized = "unauthorized";
inline constexpr std::string_view kCloudNotReceiving = "Not receiving print jobs: ";

struct CloudPrintEventDisconnected {
  std::string reason;  // or empty
  bool operator==(const CloudPrintEventDisconnected&) const = default;
};
struct CloudPrintEventReconnected { std::string text; bool operator==(const CloudPrintEventReconnected&) const = default; };

struct CloudPrintEvent
    : detail::EventVariant<CloudPrintEventEstablished, CloudPrintEventDisconnected, CloudPrintEventReconnected> {
  using EventVariant::EventVariant;
  using Established = CloudPrintEventEstablished;
  using Disconnected = CloudPrintEventDisconnected;
  using Reconnected = CloudPrintEventReconnected;
};

struct SystemEventNetworkStatusChanged {
  bool online = false;
  bool operator==(const SystemEventNetworkStatusChanged&) const = default;
};
struct SystemEventPreferencesLoaded {
  Preferences preferences;
  bool operator==(const SystemEventPreferencesLoaded&) const = default;
};
struct SystemEventPreferencesUpdated {
  Preferences preferences;
  bool operator==(const SystemEventPreferencesUpdated&) const = default;
};
struct SystemEventJobHandlingModeChanged { bool operator==(const SystemEventJobHandlingModeChanged&) const = default; };
struct SystemEventStorageSpaceLow { bool operator==(const SystemEventStorageSpaceLow&) const = default; };
struct SystemEventError { std::string message; bool operator==(const SystemEventError&) const = default; };
struct SystemEventShutdown { bool operator==(const SystemEventShutdown&) const = default; };

struct SystemEvent
    : detail::EventVariant<SystemEventNetworkStatusChanged, SystemEventPreferencesLoaded,
                           SystemEventPreferencesUpdated, SystemEventJobHandlingModeChanged,
                           SystemEventStorageSpaceLow, SystemEventError, SystemEventShutdown> {
  using EventVariant::EventVariant;
  using NetworkStatusChanged = SystemEventNetworkStatusChanged;
  using PreferencesLoaded = SystemEventPreferencesLoaded;
  using PreferencesUpdated = SystemEventPreferencesUpdated;
  using JobHandlingModeChanged = SystemEventJobHandlingModeChanged;
  using StorageSpaceLow = SystemEventStorageSpaceLow;
  using Error = SystemEventError;
  using Shutdown = SystemEventShutdown;
};

// One engine event: Printer, Preset, PrintJob, CloudPrint or System. Constructible from a family
// value or directly from any family's payload struct:
//   AppEvent e = PrintJobEvent::Completed{12};
struct AppEvent : detail::EventVariant<PrinterEvent, PresetEvent, PrintJobEvent, CloudPrintEvent, SystemEvent> {
  using EventVariant::EventVariant;

  // Takes a payload struct of any family. The first clause keeps the family types and AppEvent
  // itself on the inherited constructor, so copies and family values are not rewrapped. The second
  // clause requires that some family accept T.
  template <class T>
    requires(!detail::one_of_v<T, PrinterEvent, PresetEvent, PrintJobEvent, CloudPrintEvent, SystemEvent, AppEvent> &&
             (std::constructible_from<PrinterEvent, T> || std::constructible_from<PresetEvent, T> ||
              std::constructible_from<PrintJobEvent, T> || std::constructible_from<CloudPrintEvent, T> ||
              std::constructible_from<SystemEvent, T>))
  AppEvent(T&& payload)  // NOLINT: implicit by design
      : EventVariant(family(std::forward<T>(payload))) {}

 private:
  // Tries the families in declaration order and returns the first that can be built from T.
  // Because each family accepts only its own payload types, exactly one matches. Example:
  // PrintJobEvent::Completed{12} fails the Printer and Preset tests and becomes a PrintJobEvent,
  // which AppEvent then holds.
  template <class T>
  static auto family(T&& payload) {
    // The final else needs no test: the constructor's constraint ensures SystemEvent fits when no
    // earlier family does.
    if constexpr (std::constructible_from<PrinterEvent, T>) return PrinterEvent(std::forward<T>(payload));
    else if constexpr (std::constructible_from<PresetEvent, T>) return PresetEvent(std::forward<T>(payload));
    else if constexpr (std::constructible_from<PrintJobEvent, T>) return PrintJobEvent(std::forward<T>(payload));
    else if constexpr (std::constructible_from<CloudPrintEvent, T>) return CloudPrintEvent(std::forward<T>(payload));
    else return SystemEvent(std::forward<T>(payload));
  }
};

// The diagnostic text: PrintJob(StatusChanged(12, "queued")), System(JobHandlingModeChanged).
void fmt_debug(const AppEvent& event, std::string& out);
// Each family has its own overload, so a family value prints without the AppEvent wrapper;
// AppEvent's overload reaches these through Tuple::record.
void fmt_debug(const PrinterEvent& event, std::string& out);
void fmt_debug(const PresetEvent& event, std::string& out);
void fmt_debug(const PrintJobEvent& event, std::string& out);
void fmt_debug(const CloudPrintEvent& event, std::string& out);
void fmt_debug(const SystemEvent& event, std::string& out);

}  // namespace zembrit
