// Screen capture on Windows: DXGI desktop duplication of the first output of
// the default hardware adapter, each image copied into a staging texture and
// read there.
#include "windows_capture.hpp"

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <cstddef>

#include "windows_capture_state.hpp"

namespace qhr {

namespace {

namespace cs = capture_status;

std::uint32_t code_of(HRESULT hr) {
    return static_cast<std::uint32_t>(hr);
}

StatusError status_error(HRESULT hr) {
    return StatusError{code_of(hr), Error::status(code_of(hr))};
}

// The one owner of a COM reference.
template <class T> class Com {
public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    Com(Com&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Com& operator=(Com&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    ~Com() { reset(); }

    void reset() {
        if (p_ != nullptr) {
            p_->Release();
            p_ = nullptr;
        }
    }
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // QueryInterface into another owner; a success without an object is
    // E_POINTER.
    template <class U> HRESULT query(Com<U>& out) const {
        HRESULT hr = p_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(out.put()));
        if (SUCCEEDED(hr) && !out) {
            return E_POINTER;
        }
        return hr;
    }

private:
    T* p_ = nullptr;
};

class DxgiDuplication final : public Duplication {
public:
    Com<ID3D11Device> device;
    Com<ID3D11DeviceContext> context;
    Com<IDXGIOutputDuplication> duplication;
    Com<ID3D11Texture2D> staging;
    std::int32_t left_ = 0;
    std::int32_t top_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;

    std::int32_t left() const override { return left_; }
    std::int32_t top() const override { return top_; }
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }

    AcquireOutcome acquire_next_frame(std::uint32_t timeout_ms) override {
        DXGI_OUTDUPL_FRAME_INFO info{};
        HRESULT hr = duplication->AcquireNextFrame(timeout_ms, &info, resource_.put());
        AcquireOutcome out;
        out.code = code_of(hr);
        if (SUCCEEDED(hr)) {
            held_ = true;
            out.info.last_present_time = info.LastPresentTime.QuadPart;
            out.info.total_metadata_buffer_size = info.TotalMetadataBufferSize;
            out.has_resource = static_cast<bool>(resource_);
        } else {
            resource_.reset();
        }
        return out;
    }

    Result<void> open_texture() override {
        HRESULT hr = resource_.query(texture_);
        if (FAILED(hr)) {
            return fail(Error::status(code_of(hr)));
        }
        return {};
    }

    std::optional<std::uint32_t> dirty_rects(std::span<DirtyRect> buffer) override {
        static_assert(sizeof(RECT) == sizeof(DirtyRect) && alignof(RECT) == alignof(DirtyRect));
        static_assert(offsetof(RECT, left) == offsetof(DirtyRect, left) &&
                      offsetof(RECT, top) == offsetof(DirtyRect, top) &&
                      offsetof(RECT, right) == offsetof(DirtyRect, right) &&
                      offsetof(RECT, bottom) == offsetof(DirtyRect, bottom));
        UINT needed = 0;
        HRESULT hr =
            duplication->GetFrameDirtyRects(static_cast<UINT>(buffer.size_bytes()),
                                            reinterpret_cast<RECT*>(buffer.data()), &needed);
        if (FAILED(hr)) {
            return std::nullopt;
        }
        return needed;
    }

    // The staging texture stays mapped while its image is lent out; it is
    // unmapped before the next copy into it.
    Result<MappedImage> map_frame() override {
        unmap_frame();
        context->CopyResource(staging.get(), texture_.get());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        HRESULT hr = context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped);
        if (FAILED(hr)) {
            return fail(Error::status(code_of(hr)));
        }
        mapped_ = true;
        const auto* data = static_cast<const std::uint8_t*>(mapped.pData);
        std::uint64_t pitch = mapped.RowPitch;
        return MappedImage{std::span<const std::uint8_t>(data, pitch * height_), pitch};
    }

    void unmap_frame() override {
        if (mapped_) {
            mapped_ = false;
            context->Unmap(staging.get(), 0);
        }
    }

    void release_frame() override {
        texture_.reset();
        resource_.reset();
        if (held_) {
            held_ = false;
            duplication->ReleaseFrame();
        }
    }

    void drop_duplication() override { duplication.reset(); }

    ~DxgiDuplication() override { unmap_frame(); }

private:
    Com<IDXGIResource> resource_;
    Com<ID3D11Texture2D> texture_;
    bool held_ = false;
    bool mapped_ = false;
};

std::expected<std::unique_ptr<Duplication>, StatusError> make_duplication() {
    auto parts = std::make_unique<DxgiDuplication>();
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                   D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                                   parts->device.put(), nullptr, parts->context.put());
    if (SUCCEEDED(hr) && (!parts->device || !parts->context)) {
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        return std::unexpected(status_error(hr));
    }

    Com<IDXGIDevice> dxgi_device;
    if (hr = parts->device.query(dxgi_device); FAILED(hr)) {
        return std::unexpected(status_error(hr));
    }
    Com<IDXGIAdapter> adapter;
    hr = dxgi_device->GetAdapter(adapter.put());
    if (SUCCEEDED(hr) && !adapter) {
        hr = E_POINTER;
    }
    if (FAILED(hr)) {
        return std::unexpected(status_error(hr));
    }
    Com<IDXGIOutput> output;
    hr = adapter->EnumOutputs(0, output.put());
    if (SUCCEEDED(hr) && !output) {
        hr = E_POINTER;
    }
    if (FAILED(hr)) {
        return std::unexpected(status_error(hr));
    }
    DXGI_OUTPUT_DESC output_desc{};
    if (hr = output->GetDesc(&output_desc); FAILED(hr)) {
        return std::unexpected(status_error(hr));
    }
    parts->left_ = output_desc.DesktopCoordinates.left;
    parts->top_ = output_desc.DesktopCoordinates.top;

    Com<IDXGIOutput1> output1;
    if (hr = output.query(output1); FAILED(hr)) {
        return std::unexpected(status_error(hr));
    }
    hr = output1->DuplicateOutput(parts->device.get(), parts->duplication.put());
    if (SUCCEEDED(hr) && !parts->duplication) {
        hr = E_POINTER;
    }
    if (FAILED(hr)) {
        return std::unexpected(status_error(hr));
    }
    DXGI_OUTDUPL_DESC dup_desc{};
    parts->duplication->GetDesc(&dup_desc);
    parts->width_ = dup_desc.ModeDesc.Width;
    parts->height_ = dup_desc.ModeDesc.Height;

    D3D11_TEXTURE2D_DESC staging{};
    staging.Width = parts->width_;
    staging.Height = parts->height_;
    staging.MipLevels = 1;
    staging.ArraySize = 1;
    staging.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    staging.SampleDesc.Count = 1;
    staging.SampleDesc.Quality = 0;
    staging.Usage = D3D11_USAGE_STAGING;
    staging.BindFlags = 0;
    staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    staging.MiscFlags = 0;
    hr = parts->device->CreateTexture2D(&staging, nullptr, parts->staging.put());
    if (SUCCEEDED(hr) && !parts->staging) {
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        return std::unexpected(status_error(hr));
    }
    return parts;
}

class DxgiPlatform final : public CapturePlatform {
public:
    bool input_desktop_open() override { return qhr::input_desktop_open(); }
    std::expected<std::unique_ptr<Duplication>, StatusError> create_duplication() override {
        return make_duplication();
    }
    void sleep(std::chrono::nanoseconds time) override {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
        Sleep(static_cast<DWORD>(std::min<long long>(ms, 0xFFFFFFFE)));
    }
};

} // namespace

bool input_desktop_open() {
    HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (desktop == nullptr) {
        return false;
    }
    CloseDesktop(desktop);
    return true;
}

Result<Capture> open_capture() {
    return open_capture_on(std::make_unique<DxgiPlatform>(),
                           "the screen could not be captured (D3D11, DXGI)");
}

} // namespace qhr
