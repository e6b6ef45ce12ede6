#pragma once
// GDI on CUPS: a raster device. A device context holds the queue's settings; each page is drawn at
// the queue's resolution and paper size (white, RGB or grey): a page drawn once goes straight into
// its compressed form, one drawn over again into a page buffer that is compressed at EndPage. At
// EndPage the page is handed to a thread of the document's own, which appends it to the
// document's PWG raster stream while the caller draws the next page (handing that one over waits
// until this one is written). Memory holds the page being drawn and the one being sent, whatever
// the page count. The document goes to the queue as one CUPS job (image/pwg-raster), made at
// StartDoc, its stream opened while the first page is drawn, and completed at EndDoc; the job of a
// document without pages, or of one that failed, is cancelled. A page that fails to go out fails
// the StartPage or EndPage after it, and EndDoc.

#include <map>
#include <memory>
#include <mutex>

#include "platform/gdi.h"

namespace zembrit::platform {

class CupsGdi : public Gdi {
 public:
  CupsGdi();
  ~CupsGdi() override;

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

  struct Device;

 private:
  DeviceContext create(const std::string& queue, const DevMode* init);
  std::shared_ptr<Device> find(DeviceContext dc);

  std::mutex mutex_;
  std::map<DeviceContext, std::shared_ptr<Device>> devices_;
  DeviceContext next_ = 0x100;
  int next_doc_ = 1;
};

}  // namespace zembrit::platform
