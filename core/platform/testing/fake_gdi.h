#pragma once
// An in-memory GDI for tests over a FakeSpooler: device contexts open on the spooler's queues,
// every call goes into the spooler's call list (so one list shows spooler and GDI calls in
// order) and can be made to fail through FakeSpooler::fail, and drawn pages are kept.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/gdi.h"
#include "platform/testing/fake_spooler.h"

namespace zembrit::platform {

struct FakeDraw {
  int x_dest, y_dest, dest_width, dest_height;
  int x_src, y_src, src_width, src_height;
  BitmapInfo info;
  std::vector<uint8_t> bits;
  uint32_t usage, rop;
};

struct FakeGdiDocument {
  std::u16string printer;
  std::optional<std::u16string> name;
  DevMode settings;                        // in force at StartDoc
  std::vector<std::vector<FakeDraw>> pages;
  bool ended = false;                      // EndDoc reached
};

class FakeGdi : public Gdi {
 public:
  explicit FakeGdi(FakeSpooler& spooler) : spooler_(spooler) {}

  const std::vector<FakeGdiDocument>& documents() const { return docs_; }
  // Device contexts still open.
  size_t open_device_contexts() const { return dcs_.size(); }

  DeviceContext create_dc(std::optional<std::u16string_view> driver, std::optional<std::u16string_view> device,
                          std::optional<std::u16string_view> output, const DevMode* init) override;
  DeviceContext create_dc_a(std::optional<std::string_view> driver, std::optional<std::string_view> device,
                            std::optional<std::string_view> output, const DevMode* init) override;
  DeviceContext reset_dc(DeviceContext dc, const DevMode& devmode) override;
  int get_device_caps(DeviceContext dc, int index) override;
  int device_capabilities(DeviceContext dc, uint16_t capability) override;
  int start_doc(DeviceContext dc, const DocInfo& doc) override;
  int start_page(DeviceContext dc) override;
  int stretch_dib_bits(DeviceContext dc, int x_dest, int y_dest, int dest_width, int dest_height, int x_src,
                       int y_src, int src_width, int src_height, std::span<const uint8_t> bits,
                       const BitmapInfo& info, uint32_t usage, uint32_t rop) override;
  int end_page(DeviceContext dc) override;
  int end_doc(DeviceContext dc) override;
  bool delete_dc(DeviceContext dc) override;

 private:
  struct Dc {
    std::u16string queue;
    DevMode settings;
    std::optional<size_t> doc;  // index into docs_
    bool in_page = false;
  };
  DeviceContext create(std::optional<std::u16string> driver, std::optional<std::u16string> device,
                       const DevMode* init, std::string function, std::string args);

  FakeSpooler& spooler_;
  std::map<DeviceContext, Dc> dcs_;
  std::vector<FakeGdiDocument> docs_;
  DeviceContext next_dc_ = 0x1000;
};

}  // namespace zembrit::platform
