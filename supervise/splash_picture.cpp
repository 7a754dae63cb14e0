/*
 * Turns an encoded picture in memory into a block of pixels ready to draw, or leaves nothing
 * behind. The COM entry points are looked up at run time, then a chain of imaging objects (stream,
 * decoder, frame, converter) feeds one buffer from VirtualAlloc. The imaging objects and COM are
 * released before the pixels are blended in place and handed over.
 */
#include "supervise/splash_picture.h"

#include <windows.h>
// The imaging factory's and pixel format's GUIDs are defined here, for this file alone: the
// launcher links no import library of windowscodecs.
#include <initguid.h>
#include <wincodec.h>

#include "base/system_library.h"

bool decode_splash_picture(const unsigned char* file, DWORD file_bytes, std::uint32_t width_wanted,
                           std::uint32_t height_wanted, void** pixels_out) {
    using co_initialize_fn = HRESULT(WINAPI*)(LPVOID, DWORD);
    using co_create_fn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
    using co_uninitialize_fn = void(WINAPI*)();
    HMODULE ole32 = load_system_library(L"ole32.dll");
    auto co_initialize = look_up<co_initialize_fn>(ole32, "CoInitializeEx");
    auto co_create = look_up<co_create_fn>(ole32, "CoCreateInstance");
    auto co_uninitialize = look_up<co_uninitialize_fn>(ole32, "CoUninitialize");
    if (co_initialize == nullptr || co_create == nullptr || co_uninitialize == nullptr)
        return false;
    // A success here, even for a thread already initialised, must be matched by one
    // co_uninitialize, so from this point no path returns before that call.
    if (FAILED(co_initialize(nullptr, COINIT_APARTMENTTHREADED))) return false;
    IWICImagingFactory* factory = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    UINT width = 0, height = 0;
    // Four bytes a pixel without row padding: 400 x 300 gives a stride of 1600 and 480000 bytes.
    const UINT stride = width_wanted * 4;
    const UINT bytes = stride * height_wanted;
    void* pixels = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    // The chain ends at the first failure, so objects not reached stay null. The size is compared
    // before CopyPixels because the buffer was sized from the wanted dimensions.
    bool decoded =
        pixels != nullptr &&
        SUCCEEDED(co_create(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                            IID_IWICImagingFactory, reinterpret_cast<void**>(&factory))) &&
        SUCCEEDED(factory->CreateStream(&stream)) &&
        SUCCEEDED(stream->InitializeFromMemory(const_cast<BYTE*>(file), file_bytes)) &&
        SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand,
                                                   &decoder)) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) &&
        SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
        SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppBGRA,
                                        WICBitmapDitherTypeNone, nullptr, 0.0,
                                        WICBitmapPaletteTypeCustom)) &&
        SUCCEEDED(converter->GetSize(&width, &height)) && width == width_wanted &&
        height == height_wanted &&
        SUCCEEDED(
            converter->CopyPixels(nullptr /* all */, stride, bytes, static_cast<BYTE*>(pixels)));
    // Users go before what they read from, and all before co_uninitialize, which may unload the
    // code behind them.
    if (converter != nullptr) converter->Release();
    if (frame != nullptr) frame->Release();
    if (decoder != nullptr) decoder->Release();
    if (stream != nullptr) stream->Release();
    if (factory != nullptr) factory->Release();
    co_uninitialize();
    if (!decoded) {
        if (pixels != nullptr) VirtualFree(pixels, 0, MEM_RELEASE);
        return false;
    }
    // Straight alpha over the white background (the window's background_colour).
    auto* p = static_cast<unsigned char*>(pixels);
    for (UINT i = 0; i < bytes; i += 4) {
        unsigned alpha = p[i + 3];
        // Colour 100 at alpha 128 becomes (12800 + 32385) / 255 = 177; alpha 0 gives 255, alpha
        // 255 keeps the colour.
        for (int c = 0; c < 3; ++c)
            p[i + c] = static_cast<unsigned char>((p[i + c] * alpha + 255 * (255 - alpha)) / 255);
        p[i + 3] = 0;
    }
    *pixels_out = pixels;
    return true;
}
