// Desktop Duplication through DXGI 1.2 and Direct3D 11: a device per graphics adapter, a
// duplication per monitor on its adapter, and one small staging texture per adapter that
// the boxes of a frame are copied into and mapped. The libraries are loaded at run time, so
// the program starts where they are missing.

// windows.h before the headers that build on it.
#include <windows.h>
// clang-format off
#include <d3d11.h>
#include <dxgi1_2.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <vector>

#include "desktop/staging_layout.h"
#include "desktop/win32/duplication.h"

namespace {

using CreateFactory = HRESULT(WINAPI*)(REFIID, void**);

// Takes the pointer by reference and nulls it, so releasing the same variable twice does nothing
// the second time.
template <class T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Unspecified and identity rotations both fall to the default and count as unrotated.
FrameRotation rotationOf(DXGI_MODE_ROTATION rotation) {
  switch (rotation) {
    case DXGI_MODE_ROTATION_ROTATE90: return FrameRotation::Quarter;
    case DXGI_MODE_ROTATION_ROTATE180: return FrameRotation::Half;
    case DXGI_MODE_ROTATION_ROTATE270: return FrameRotation::ThreeQuarters;
    default: return FrameRotation::None;
  }
}

// Monitors are known here by their index: adapterOf_ gives each one's place in devices_, so
// monitors on one adapter share a device and its staging texture. duplicate() fills both, copy()
// reads them and closed() empties them.
class DxgiDuplication : public DuplicationSystem {
 public:
  // Monitors are appended while adapterOf_ starts afresh, so the caller must pass an empty list,
  // or the indexes given to copy() would name the wrong devices.
  HRESULT duplicate(std::vector<Monitor>& monitors, std::vector<Refusal>& refused) override {
    if (!load()) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    IDXGIFactory1* factory = nullptr;
    HRESULT result = createFactory_(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory));
    if (FAILED(result)) return result;
    adapterOf_.clear();
    HRESULT first = S_OK;  // the first refusal
    IDXGIAdapter1* adapter = nullptr;
    for (UINT a = 0; SUCCEEDED(factory->EnumAdapters1(a, &adapter)); ++a) {
      IDXGIOutput* output = nullptr;
      for (UINT o = 0; SUCCEEDED(adapter->EnumOutputs(o, &output)); ++o) {
        const HRESULT one = duplicateOutput(adapter, output, monitors, refused);
        // A refusal does not end the loop: the other outputs are still tried, and this error is
        // returned only if no monitor could be duplicated.
        if (FAILED(one) && SUCCEEDED(first)) first = one;
        release(output);
      }
      release(adapter);
    }
    release(factory);
    return monitors.empty() ? first : S_OK;
  }

  Copy copy(std::size_t monitor, IDXGIResource* frame, int expectedWidth, int expectedHeight,
            const std::vector<Area>& boxes, std::vector<std::uint32_t>& pixels) override {
    // After closed() adapterOf_ is empty, so a late call fails here instead of indexing a device
    // that is gone.
    if (monitor >= adapterOf_.size()) return Copy::Failed;
    Device& device = devices_[adapterOf_[monitor]];
    ID3D11Texture2D* texture = nullptr;
    // QueryInterface adds a reference, which each path below gives back; the frame itself stays
    // the caller's.
    if (FAILED(
            frame->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&texture))))
      return Copy::Failed;
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    // Both formats hold the same bytes in the same order, and the copy converts nothing, so the
    // sRGB variant reads alike.
    if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM &&
        desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM_SRGB) {
      release(texture);
      return Copy::NotBgra;
    }
    // A frame of another size than planned for is not read: no box may reach outside it.
    if (!frameAsExpected(static_cast<int>(desc.Width), static_cast<int>(desc.Height), expectedWidth,
                         expectedHeight, boxes)) {
      release(texture);
      return Copy::Failed;
    }
    const StagingLayout layout = layOutBoxes(boxes);
    // The limit is tested first, so an oversized layout never reaches texture creation.
    if (!layout.fits(kLargestTexture, kLargestTexture) ||
        !stagingFits(device, layout.width, layout.height, desc.Format)) {
      release(texture);
      return Copy::Failed;
    }
    for (std::size_t k = 0; k < boxes.size(); ++k) {
      const Area& box = boxes[k];
      // Area includes its last column and row while D3D11_BOX excludes them, hence the + 1: x0 =
      // 10, x1 = 19 becomes left 10, right 20, ten pixels.
      const D3D11_BOX from{static_cast<UINT>(box.x0),     static_cast<UINT>(box.y0),     0,
                           static_cast<UINT>(box.x1 + 1), static_cast<UINT>(box.y1 + 1), 1};
      device.context->CopySubresourceRegion(device.staging, 0, static_cast<UINT>(layout.at[k].x),
                                            static_cast<UINT>(layout.at[k].y), 0, texture, 0,
                                            &from);
    }
    release(texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // The copies above are only queued. Mapping for reading without the do-not-wait flag blocks
    // until they are finished, so the pixels are those of this frame.
    if (FAILED(device.context->Map(device.staging, 0, D3D11_MAP_READ, 0, &mapped)))
      return Copy::Failed;
    // Cleared only now: a copy that failed earlier leaves the caller's pixels as they were.
    pixels.clear();
    const auto* base = static_cast<const unsigned char*>(mapped.pData);
    for (std::size_t k = 0; k < boxes.size(); ++k) {
      for (int y = 0; y < boxes[k].height(); ++y) {
        // RowPitch is in bytes and may exceed the width times 4, so the row is found in bytes and
        // the column added after the cast, in pixels. With a pitch of 256, a box at (3, 2) has its
        // row 1 at byte 3 * 256 + 3 * 4 = 780.
        const auto* line =
            reinterpret_cast<const std::uint32_t*>(
                base + static_cast<std::size_t>(layout.at[k].y + y) * mapped.RowPitch) +
            layout.at[k].x;
        pixels.insert(pixels.end(), line, line + boxes[k].width());
      }
    }
    device.context->Unmap(device.staging, 0);
    return Copy::Done;
  }

  void closed() override {
    for (Device& device : devices_) {
      release(device.staging);
      release(device.context);
      release(device.device);
    }
    devices_.clear();
    adapterOf_.clear();
  }

 private:
  // Copied as plain pointers without counting references: the entry in devices_ owns them, and
  // closed() must release them before the list is cleared.
  struct Device {
    // The adapter objects are released after each enumeration, so the LUID is what recognises the
    // same adapter the next time.
    LUID adapter{};
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    ID3D11Texture2D* staging = nullptr;
    UINT width = 0, height = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  };

  // The libraries are never unloaded, which keeps the two function pointers valid; a failed
  // attempt is repeated at the next call.
  bool load() {
    if (createFactory_ != nullptr && createDevice_ != nullptr) return true;
    HMODULE dxgi = LoadLibraryW(L"dxgi.dll");
    HMODULE d3d11 = LoadLibraryW(L"d3d11.dll");
    if (dxgi == nullptr || d3d11 == nullptr) return false;
    createFactory_ = reinterpret_cast<CreateFactory>(
        reinterpret_cast<void*>(GetProcAddress(dxgi, "CreateDXGIFactory1")));
    createDevice_ = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(
        reinterpret_cast<void*>(GetProcAddress(d3d11, "D3D11CreateDevice")));
    return createFactory_ != nullptr && createDevice_ != nullptr;
  }

  // The device on this adapter, made when a monitor on it is first duplicated and kept
  // until the duplications are closed; a device that could not be made is not kept.
  HRESULT deviceFor(IDXGIAdapter1* adapter, std::size_t& found) {
    DXGI_ADAPTER_DESC1 desc{};
    adapter->GetDesc1(&desc);
    for (std::size_t d = 0; d < devices_.size(); ++d)
      if (devices_[d].adapter.LowPart == desc.AdapterLuid.LowPart &&
          devices_[d].adapter.HighPart == desc.AdapterLuid.HighPart) {
        found = d;
        return S_OK;
      }
    Device device;
    device.adapter = desc.AdapterLuid;
    // With an adapter given, Direct3D accepts only the unknown driver type; asking for a hardware
    // one would fail.
    const HRESULT result =
        createDevice_(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                      &device.device, nullptr, &device.context);
    if (FAILED(result)) return result;
    devices_.push_back(device);
    found = devices_.size() - 1;
    return S_OK;
  }

  // Duplicates an output that shows part of the desktop; one that shows none is passed by,
  // one that cannot be duplicated goes to refused.
  HRESULT duplicateOutput(IDXGIAdapter1* adapter, IDXGIOutput* output,
                          std::vector<Monitor>& monitors, std::vector<Refusal>& refused) {
    DXGI_OUTPUT_DESC desc{};
    output->GetDesc(&desc);
    // Reported as success, so a detached output is never taken for the first refusal.
    if (!desc.AttachedToDesktop) return S_OK;
    const RECT& r = desc.DesktopCoordinates;
    // DesktopCoordinates excludes its right and bottom edges, Area includes them: a right of 1920
    // becomes 1919.
    const Area desktop{static_cast<int>(r.left), static_cast<int>(r.top),
                       static_cast<int>(r.right) - 1, static_cast<int>(r.bottom) - 1};
    auto refuse = [&refused, &desktop](HRESULT why) {
      refused.push_back({desktop, why});
      return why;
    };
    std::size_t device = 0;
    HRESULT result = deviceFor(adapter, device);
    if (FAILED(result)) return refuse(result);
    IDXGIOutput1* output1 = nullptr;
    result = output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&output1));
    if (FAILED(result)) return refuse(result);
    Monitor monitor;
    result = output1->DuplicateOutput(devices_[device].device, &monitor.duplication);
    release(output1);
    if (FAILED(result)) return refuse(result);
    monitor.frame.desktop = desktop;
    monitor.frame.rotation = rotationOf(desc.Rotation);
    // The two lists grow together, and only after everything succeeded, so a refused output leaves
    // no gap in the indexes.
    monitors.push_back(monitor);
    adapterOf_.push_back(device);
    return S_OK;
  }

  // Keeps the texture while it is large enough and of the same format, otherwise replaces it.
  // Neither side shrinks: after 100 x 40, a request for 60 x 80 makes 100 x 80, so alternating
  // layouts soon stop causing new textures. If creation fails, staging stays null and the next
  // call tries again.
  bool stagingFits(Device& device, int width, int height, DXGI_FORMAT format) {
    if (device.staging != nullptr && static_cast<UINT>(width) <= device.width &&
        static_cast<UINT>(height) <= device.height && format == device.format)
      return true;
    release(device.staging);
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = std::max(device.width, static_cast<UINT>(width));
    desc.Height = std::max(device.height, static_cast<UINT>(height));
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (FAILED(device.device->CreateTexture2D(&desc, nullptr, &device.staging))) return false;
    device.width = desc.Width;
    device.height = desc.Height;
    device.format = format;
    return true;
  }

  CreateFactory createFactory_ = nullptr;
  PFN_D3D11_CREATE_DEVICE createDevice_ = nullptr;
  std::vector<Device> devices_;
  std::vector<std::size_t> adapterOf_;  // per monitor duplicated, its device
};

}  // namespace

DuplicationSystem& dxgiDuplication() {
  // Never destroyed: the pixels' state, made before it, releases its duplications at exit.
  static auto* system = new DxgiDuplication;
  return *system;
}
