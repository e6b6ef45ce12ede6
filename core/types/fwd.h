#pragma once
// Forward declarations of the records, for headers that only name them (in a pointer, a channel
// type or a declaration). Code that reads or builds one includes its own header.

namespace zembrit {

struct AirPrinterService;
struct AppEvent;
struct BridgeRequest;
struct BridgeResponse;
struct Document;
struct MdnsRegistration;
struct OAuthCallbackEvent;
struct Preferences;
struct PrintJob;
struct PrintOptions;
struct PrintPreset;
struct Printer;

}  // namespace zembrit
