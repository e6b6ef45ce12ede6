/*
 * Checks the debug texts of records, enums and app events by comparing whole strings with what the
 * formatters must give. Records show as `Name { field: value, ... }` and optionals as
 * Some(..)/None; texts are quoted and escaped, document bytes are summarised, the OAuth code is
 * masked, and events show as `Family(Variant(args))`. It also checks that fmt's "{}" gives the
 * same text as debug_string, that events copy and compare by alternative and payload, and that
 * job-handling modes round-trip through their words and bytes.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "types/records.h"

namespace zembrit {
namespace {

// Gives n bytes counting up from 0; the cast wraps, so bytes(5000) repeats 0..255, while the
// summaries only ever show the first twenty.
std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// Default-constructed records fix each field's default value and its place in the text, so
// reordering, adding or renaming a field changes these expectations.
TEST(DebugText, Records) {
  EXPECT_EQ(debug_string(PrintOptions{}),
            "PrintOptions { copies: 1, collate: false, color: false, duplex: false, media_size: \"A4\", "
            "orientation: \"portrait\", quality: \"normal\", scale: 100 }");
  EXPECT_EQ(debug_string(Preferences::defaults()),
            "Preferences { language: \"en\", job_handling_mode: \"confirm\", cloud_print: false, auto_start: false, "
            "auto_share: false, pause_printing: false, default_preset: Some(\"Default\"), default_printer: None, "
            "default_paper_size: None }");

  // With only some fields set, unset strings show as empty quotes, unset optionals as None, and
  // the vector as a bracketed list of quoted texts.
  Printer p;
  p.id = 2;
  p.name = "Office";
  p.state = "idle";
  p.media_supported = {"A4", "Letter"};
  p.description = "Front desk";
  EXPECT_EQ(debug_string(p),
            "Printer { id: 2, name: \"Office\", model: \"\", path: \"\", uri: \"\", device_uri: None, state: \"idle\", "
            "media_supported: [\"A4\", \"Letter\"], shared: false, is_default: false, pseudo: false, "
            "description: Some(\"Front desk\"), location: None, uuid: \"\", created_at: \"\", updated_at: \"\" }");

  PrintPreset preset;
  preset.name = "Default";
  preset.printer = "Office";
  // The nested options are spliced in as their own debug text, so this expectation follows any
  // change to PrintOptions' text.
  EXPECT_EQ(debug_string(preset),
            "PrintPreset { id: 0, name: \"Default\", description: None, shared: false, is_default: false, "
            "printer: Some(\"Office\"), options: " + debug_string(PrintOptions{}) +
                ", created_at: \"\", updated_at: \"\" }");

  // Enum values show as bare, unquoted names, unlike the lower-case words that
  // job_handling_mode_word gives.
  EXPECT_EQ(debug_string(JobHandlingMode::Silent), "Silent");
  EXPECT_EQ(debug_string(JobHandlingMode::Confirm), "Confirm");
  EXPECT_EQ(debug_string(JobHandlingMode::Reject), "Reject");
}

// Fourteen fields are listed. cloud_job_id and new_record get searchable values, so a search can
// show that they are absent from the debug text but present in the JSON.
TEST(DebugText, JobShowsFourteenFieldsOnly) {
  PrintJob job;
  job.id = 12;
  job.preset_id = 4;
  job.via = "api";
  job.cloud_job_id = 987654;
  job.new_record = true;
  job.document.url = "file:///tmp/a.pdf";
  const std::string text = debug_string(job);
  EXPECT_EQ(text,
            "PrintJob { id: 12, name: \"Untitled Job\", printer_id: 0, printer_name: \"\", preset_id: Some(4), "
            "preset_name: None, status: \"pending\", error: None, document: Document { url: \"file:///tmp/a.pdf\", "
            "path: \"\", data: \"null\", mime_type: \"\" }, pages: 0, via: Some(\"api\"), options: " +
                debug_string(PrintOptions{}) + ", created_at: \"\", updated_at: \"\" }");
  EXPECT_EQ(text.find("987654"), std::string::npos);
  EXPECT_EQ(text.find("new_record"), std::string::npos);
  const std::string json = job.to_json_text();
  EXPECT_NE(json.find("\"cloud_job_id\":987654"), std::string::npos);
  EXPECT_NE(json.find("\"new_record\":true"), std::string::npos);
}

// At most twenty bytes are listed. With 20 the list is whole; with 21 or 5000 the first twenty are
// followed by `... (N bytes)`. A missing vector shows as null and an empty one as [].
TEST(DebugText, DocumentDataSummary) {
  struct Case {
    std::optional<std::vector<std::uint8_t>> data;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "null"},
      {std::vector<std::uint8_t>{}, "[]"},
      {std::vector<std::uint8_t>{37, 80, 68}, "[37, 80, 68]"},
      {bytes(20), "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]"},
      {bytes(21), "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]... (21 bytes)"},
      {bytes(5000), "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]... (5000 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(document_data_summary(c.data), c.summary);
    // Inside a Document the summary appears as a quoted text, brackets and all.
    const Document d{"u", "p", c.data, "application/pdf"};
    EXPECT_EQ(debug_string(d),
              "Document { url: \"u\", path: \"p\", data: \"" + c.summary + "\", mime_type: \"application/pdf\" }");
  }
}

TEST(DebugText, TextsAreQuotedAndEscaped) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\r\n", "\"tab\\there\\r\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"it's \xC3\xA9", "\"it's \xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    debug_quoted(c.text, out);
    EXPECT_EQ(out, c.shown);
  }
}

// The code shows as <redacted> whatever its value, so the token text never appears in the debug
// text; state keeps the usual Some/None form.
TEST(DebugText, OAuthCallbackMasksTheCode) {
  const OAuthCallbackEvent e{"secret-token-123", "xyz"};
  const std::string text = debug_string(e);
  EXPECT_EQ(text, "OAuthCallbackEvent { code: \"<redacted>\", state: Some(\"xyz\") }");
  EXPECT_EQ(debug_string(OAuthCallbackEvent{"c", std::nullopt}),
            "OAuthCallbackEvent { code: \"<redacted>\", state: None }");
}

// Goes through the fmt::formatter that debug.h provides for every type with an fmt_debug overload.
TEST(DebugText, FormatsThroughFmt) {
  EXPECT_EQ(fmt::format("options: {}", PrintOptions{}), "options: " + debug_string(PrintOptions{}));
  EXPECT_EQ(fmt::format("{}", JobHandlingMode::Reject), "Reject");
}

// There is one case per event alternative. Unit alternatives print without parentheses, and ids
// print as signed numbers (Completed(-4)). A text inside an event is escaped, as the inner quotes
// of the Failed case show.
TEST(EventText, EveryFamily) {
  Printer printer;
  printer.name = "P";
  PrintPreset preset;
  preset.name = "S";
  PrintJob job;
  job.id = 3;
  struct Case {
    AppEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {PrintJobEvent::StatusChanged{12, "queued"}, "PrintJob(StatusChanged(12, \"queued\"))"},
      {PrintJobEvent::Created{job}, "PrintJob(Created(" + debug_string(job) + "))"},
      {PrintJobEvent::Completed{-4}, "PrintJob(Completed(-4))"},
      {PrintJobEvent::Failed{5, "Error in Windows print job: \"x\""},
       "PrintJob(Failed(5, \"Error in Windows print job: \\\"x\\\"\"))"},
      {PrintJobEvent::Canceled{6}, "PrintJob(Canceled(6))"},
      {PrintJobEvent::AllJobsUpdated{}, "PrintJob(AllJobsUpdated)"},
      {PrinterEvent::Added{printer}, "Printer(Added(" + debug_string(printer) + "))"},
      {PrinterEvent::Removed{"P"}, "Printer(Removed(\"P\"))"},
      {PrinterEvent::Updated{printer}, "Printer(Updated(" + debug_string(printer) + "))"},
      {PrinterEvent::StatusChanged{"P", "idle"}, "Printer(StatusChanged(\"P\", \"idle\"))"},
      {PrinterEvent::Selected{"P"}, "Printer(Selected(\"P\"))"},
      {PresetEvent::Added{preset}, "Preset(Added(" + debug_string(preset) + "))"},
      {PresetEvent::Removed{"S"}, "Preset(Removed(\"S\"))"},
      {PresetEvent::Updated{preset}, "Preset(Updated(" + debug_string(preset) + "))"},
      {PresetEvent::SetDefault{"S"}, "Preset(SetDefault(\"S\"))"},
      {PresetEvent::Selected{"S"}, "Preset(Selected(\"S\"))"},
      {CloudPrintEvent::Established{""}, "CloudPrint(Established(\"\"))"},
      {CloudPrintEvent::Disconnected{"Connection lost"}, "CloudPrint(Disconnected(\"Connection lost\"))"},
      {CloudPrintEvent::Reconnected{"r"}, "CloudPrint(Reconnected(\"r\"))"},
      {SystemEvent::NetworkStatusChanged{true}, "System(NetworkStatusChanged(true))"},
      {SystemEvent::PreferencesLoaded{Preferences{}},
       "System(PreferencesLoaded(" + debug_string(Preferences{}) + "))"},
      {SystemEvent::PreferencesUpdated{Preferences{}},
       "System(PreferencesUpdated(" + debug_string(Preferences{}) + "))"},
      {SystemEvent::JobHandlingModeChanged{}, "System(JobHandlingModeChanged)"},
      {SystemEvent::StorageSpaceLow{}, "System(StorageSpaceLow)"},
      {SystemEvent::Error{"disk"}, "System(Error(\"disk\"))"},
      {SystemEvent::Shutdown{}, "System(Shutdown)"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.event), c.text);
}

// Equality compares both the family and its alternative, so Completed{1} and Canceled{1} differ
// though their payloads match. A family built explicitly equals one converted implicitly from the
// alternative.
TEST(EventValue, CopiesAreIndependentAndComparable) {
  PrintJob job;
  job.name = "a";
  AppEvent original = PrintJobEvent::Created{job};
  AppEvent copy = original;
  EXPECT_EQ(copy, original);
  ASSERT_TRUE(copy.is<PrintJobEvent>());
  // get_if is null when another alternative is held, hence the ASSERT before the dereference.
  const auto* created = copy.get_if<PrintJobEvent>()->get_if<PrintJobEvent::Created>();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->job.name, "a");
  EXPECT_NE(AppEvent(PrintJobEvent::Completed{1}), AppEvent(PrintJobEvent::Canceled{1}));
  EXPECT_EQ(AppEvent(CloudPrintEvent{CloudPrintEvent::Established{""}}), AppEvent(CloudPrintEvent::Established{""}));
}

// The byte form is the enum's underlying value. 3 is out of range and words are case-sensitive, so
// both give nullopt.
TEST(JobHandlingModeWords, RoundTrip) {
  for (auto mode : {JobHandlingMode::Silent, JobHandlingMode::Confirm, JobHandlingMode::Reject}) {
    EXPECT_EQ(job_handling_mode_from_word(job_handling_mode_word(mode)), mode);
    EXPECT_EQ(job_handling_mode_from_byte(static_cast<std::uint8_t>(mode)), mode);
  }
  EXPECT_EQ(job_handling_mode_word(JobHandlingMode::Confirm), "confirm");
  EXPECT_EQ(job_handling_mode_from_word("Silent"), std::nullopt);
  EXPECT_EQ(job_handling_mode_from_byte(3), std::nullopt);
  EXPECT_EQ(Preferences::defaults().mode(), JobHandlingMode::Confirm);
}

}  // namespace
}  // namespace zembrit
