#include "supervise/progress.h"

#include <windows.h>
// The imaging factory's and pixel format's GUIDs are defined here, for this file alone: the
// launcher links no import library of windowscodecs.
#include <initguid.h>
#include <wincodec.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/bounded.h"
#include "base/run_state.h"
#include "paths/environment.h"
#include "payload/attached_data_format.h"
#include "payload/attached_data_reader.h"
#include "supervise/session_end.h"

namespace {

// ---- Written by the main thread before the progress thread starts ----

constexpr std::size_t event_name_capacity = 64;
wchar_t close_event_name[event_name_capacity];
wchar_t closed_event_name[event_name_capacity];
HANDLE close_event = nullptr;     // the window closes (manual reset)
HANDLE closed_event = nullptr;    // the window is gone, or never came (manual reset)
HANDLE unpacked_event = nullptr;  // every record is written (manual reset)
HANDLE progress_thread = nullptr;
HANDLE window_settled = nullptr;  // the window exists, or its thread gave up (manual reset)
// Where the making of the window stands. The progress thread moves it from waiting to making
// when its delay is over; the end of unpacking and the end of the process move it from waiting
// to settled, so that no window is begun after them: the window's thread empties the standard
// handles while it makes the window (make_window_without_standard_handles), and the main
// thread reads them after unpacking (remember_standard_handles, for a cached program's start).
enum class window_state { waiting, making, settled };
std::atomic<window_state> window_progress{window_state::waiting};
bool console_line = false;  // a console executable: the line on standard error, no window
std::uint64_t total_bytes = 0;
std::uint64_t total_files = 0;  // 0: an executable from a packer that did not write it
// The splash picture as the packer wrote it, inside the executable's own resources.
std::uint32_t splash_format = splash_format_none;
std::uint32_t splash_width = 0, splash_height = 0;
const unsigned char* splash_file = nullptr;
DWORD splash_file_bytes = 0;

// ---- The progress thread's own ----

wchar_t app_name[256];
wchar_t module_path[path_capacity];
// The decoded splash picture, 32-bit BGRA rows top-down, composed over the background.
void* splash_pixels = nullptr;
int shown_permille = -1;  // what the bar shows

std::uint32_t read_le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The progress resource (payload/attached_data_format.h), checked field by field against its
// size. False when it is missing or breaks a rule: the run then shows no progress.
bool read_progress_resource() {
    HRSRC found =
        FindResourceW(nullptr /* this executable */, MAKEINTRESOURCEW(progress_resource_name),
                      MAKEINTRESOURCEW(progress_resource_type));
    if (found == nullptr) return false;
    DWORD size = SizeofResource(nullptr, found);
    HGLOBAL loaded = LoadResource(nullptr, found);
    const auto* bytes = static_cast<const unsigned char*>(loaded ? LockResource(loaded) : nullptr);
    if (bytes == nullptr || size < progress_resource_header_bytes ||
        std::memcmp(bytes, progress_resource_tag, sizeof progress_resource_tag) != 0) {
        return false;
    }
    total_bytes = std::uint64_t{read_le32(bytes + 8)} | std::uint64_t{read_le32(bytes + 12)} << 32;
    std::uint32_t format = read_le32(bytes + 16);
    std::uint32_t width = read_le32(bytes + 20);
    std::uint32_t height = read_le32(bytes + 24);
    total_files = read_le32(bytes + 28);
    bool picture = (format == splash_format_png || format == splash_format_bmp) && width >= 1 &&
                   width <= splash_max_width && height >= 1 && height <= splash_max_height &&
                   size > progress_resource_header_bytes;
    if (picture) {
        splash_format = format;
        splash_width = width;
        splash_height = height;
        splash_file = bytes + progress_resource_header_bytes;
        splash_file_bytes = size - progress_resource_header_bytes;
    }
    return true;
}

// The executable's subsystem, from its own headers.
bool own_image_is_console() {
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

template <typename Function>
Function look_up(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

HMODULE load_system_library(const wchar_t* name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

int permille_done() {
    if (WaitForSingleObject(unpacked_event, 0) == WAIT_OBJECT_0) return 1000;
    return progress_permille(unpacked_bytes.load(std::memory_order_relaxed), total_bytes,
                             unpacked_files.load(std::memory_order_relaxed), total_files);
}

// The application's name: the version information's ProductName (its first translation, else
// U.S. English in Unicode), else the executable's file name without ".exe". version.dll is
// loaded only here.
void find_app_name() {
    app_name[0] = L'\0';
    DWORD n = GetModuleFileNameW(nullptr, module_path, path_capacity);
    if (n == 0 || n >= path_capacity) {
        copy_bounded(app_name, L"Starting", 256);
        return;
    }
    using size_fn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
    using info_fn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
    using query_fn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    HMODULE version = load_system_library(L"version.dll");
    auto info_size = version ? look_up<size_fn>(version, "GetFileVersionInfoSizeW") : nullptr;
    auto info = version ? look_up<info_fn>(version, "GetFileVersionInfoW") : nullptr;
    auto query = version ? look_up<query_fn>(version, "VerQueryValueW") : nullptr;
    DWORD handle = 0;
    DWORD size = info_size != nullptr && info != nullptr && query != nullptr
                     ? info_size(module_path, &handle)
                     : 0;
    void* data =
        size > 0 ? VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE) : nullptr;
    if (data != nullptr && info(module_path, 0, size, data)) {
        wchar_t key[64] = L"\\StringFileInfo\\040904b0\\ProductName";
        WORD* translation = nullptr;
        UINT length = 0;
        if (query(data, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                  &length) &&
            length >= 4) {
            std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductName", translation[0],
                          translation[1]);
        }
        wchar_t* value = nullptr;
        if (query(data, key, reinterpret_cast<void**>(&value), &length) && length > 1 &&
            value != nullptr) {
            copy_bounded(app_name, value, 256);
        }
    }
    if (data != nullptr) VirtualFree(data, 0, MEM_RELEASE);
    if (app_name[0] != L'\0') return;
    const wchar_t* name = module_path;
    for (const wchar_t* c = module_path; *c != L'\0'; ++c) {
        if (*c == L'\\' || *c == L'/') name = c + 1;
    }
    copy_bounded(app_name, name, 256);
    std::size_t length = std::wcslen(app_name);
    if (length > 4 &&
        CompareStringOrdinal(app_name + length - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL)
        app_name[length - 4] = L'\0';
}

// ---- The console line ----

HANDLE error_stream = nullptr;
wchar_t line_text[320];
int line_length = 0;

void write_console(const wchar_t* text, int length) {
    DWORD written = 0;
    // Its result is not examined: a line that can't be written is a line the user does not see.
    WriteConsoleW(error_stream, text, static_cast<DWORD>(length), &written, nullptr);
}

void draw_console_line(int permille) {
    int length = std::swprintf(
        line_text, 320, L"\r%ls: unpacking %d%% (%lu of %lu MiB)", app_name, permille / 10,
        static_cast<unsigned long>(unpacked_bytes.load(std::memory_order_relaxed) >> 20),
        static_cast<unsigned long>(total_bytes >> 20));
    if (length <= 0) return;
    // A shorter line than the last leaves nothing of it behind.
    int shown = length;
    while (shown < line_length && shown < 319) line_text[shown++] = L' ';
    write_console(line_text, shown);
    line_length = length;
}

void erase_console_line() {
    if (line_length == 0) return;
    line_text[0] = L'\r';
    for (int i = 1; i < line_length; ++i) line_text[i] = L' ';
    line_text[line_length] = L'\r';
    write_console(line_text, line_length + 1);
}

void show_console_line() {
    error_stream = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error_stream == nullptr || error_stream == INVALID_HANDLE_VALUE ||
        !GetConsoleMode(error_stream, &mode)) {
        return;  // not a console: a pipe or a file gets no line
    }
    find_app_name();
    HANDLE wake[2] = {unpacked_event, close_event};
    do {
        draw_console_line(permille_done());
    } while (WaitForMultipleObjects(2, wake, FALSE, progress_update_ms) == WAIT_TIMEOUT);
    erase_console_line();
}

// ---- The window ----

using register_class_fn = ATOM(WINAPI*)(const WNDCLASSEXW*);
using create_window_fn = HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND,
                                       HMENU, HINSTANCE, LPVOID);
using destroy_window_fn = BOOL(WINAPI*)(HWND);
using show_window_fn = BOOL(WINAPI*)(HWND, int);
using wait_messages_fn = DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD, DWORD);
using peek_message_fn = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT, UINT);
using dispatch_message_fn = LRESULT(WINAPI*)(const MSG*);
using default_window_proc_fn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
using begin_paint_fn = HDC(WINAPI*)(HWND, LPPAINTSTRUCT);
using end_paint_fn = BOOL(WINAPI*)(HWND, const PAINTSTRUCT*);
using fill_rect_fn = int(WINAPI*)(HDC, const RECT*, HBRUSH);
using draw_text_fn = int(WINAPI*)(HDC, LPCWSTR, int, LPRECT, UINT);
using draw_icon_fn = BOOL(WINAPI*)(HDC, int, int, HICON, int, int, UINT, HBRUSH, UINT);
using load_image_fn = HANDLE(WINAPI*)(HINSTANCE, LPCWSTR, UINT, int, int, UINT);
using invalidate_rect_fn = BOOL(WINAPI*)(HWND, const RECT*, BOOL);
using system_metrics_fn = int(WINAPI*)(int);
using allow_foreground_fn = BOOL(WINAPI*)(DWORD);
using solid_brush_fn = HBRUSH(WINAPI*)(COLORREF);
using delete_object_fn = BOOL(WINAPI*)(HGDIOBJ);
using select_object_fn = HGDIOBJ(WINAPI*)(HDC, HGDIOBJ);
using set_bk_mode_fn = int(WINAPI*)(HDC, int);
using create_font_fn = HFONT(WINAPI*)(int, int, int, int, int, DWORD, DWORD, DWORD, DWORD, DWORD,
                                      DWORD, DWORD, DWORD, LPCWSTR);
using dib_to_device_fn = int(WINAPI*)(HDC, int, int, DWORD, DWORD, int, int, UINT, UINT,
                                      const void*, const BITMAPINFO*, UINT);

struct {
    register_class_fn register_class;
    create_window_fn create_window;
    destroy_window_fn destroy_window;
    show_window_fn show_window;
    wait_messages_fn wait_messages;
    peek_message_fn peek_message;
    dispatch_message_fn dispatch_message;
    default_window_proc_fn default_window_proc;
    begin_paint_fn begin_paint;
    end_paint_fn end_paint;
    fill_rect_fn fill_rect;
    draw_text_fn draw_text;
    draw_icon_fn draw_icon;
    load_image_fn load_image;
    invalidate_rect_fn invalidate_rect;
    system_metrics_fn system_metrics;
    allow_foreground_fn allow_foreground;
    solid_brush_fn solid_brush;
    delete_object_fn delete_object;
    select_object_fn select_object;
    set_bk_mode_fn set_bk_mode;
    create_font_fn create_font;
    dib_to_device_fn dib_to_device;
} ui;

bool look_up_ui() {
    HMODULE user32 = load_system_library(L"user32.dll");
    HMODULE gdi32 = load_system_library(L"gdi32.dll");
    if (user32 == nullptr || gdi32 == nullptr) return false;
    ui.register_class = look_up<register_class_fn>(user32, "RegisterClassExW");
    ui.create_window = look_up<create_window_fn>(user32, "CreateWindowExW");
    ui.destroy_window = look_up<destroy_window_fn>(user32, "DestroyWindow");
    ui.show_window = look_up<show_window_fn>(user32, "ShowWindow");
    ui.wait_messages = look_up<wait_messages_fn>(user32, "MsgWaitForMultipleObjects");
    ui.peek_message = look_up<peek_message_fn>(user32, "PeekMessageW");
    ui.dispatch_message = look_up<dispatch_message_fn>(user32, "DispatchMessageW");
    ui.default_window_proc = look_up<default_window_proc_fn>(user32, "DefWindowProcW");
    ui.begin_paint = look_up<begin_paint_fn>(user32, "BeginPaint");
    ui.end_paint = look_up<end_paint_fn>(user32, "EndPaint");
    ui.fill_rect = look_up<fill_rect_fn>(user32, "FillRect");
    ui.draw_text = look_up<draw_text_fn>(user32, "DrawTextW");
    ui.draw_icon = look_up<draw_icon_fn>(user32, "DrawIconEx");
    ui.load_image = look_up<load_image_fn>(user32, "LoadImageW");
    ui.invalidate_rect = look_up<invalidate_rect_fn>(user32, "InvalidateRect");
    ui.system_metrics = look_up<system_metrics_fn>(user32, "GetSystemMetrics");
    ui.allow_foreground = look_up<allow_foreground_fn>(user32, "AllowSetForegroundWindow");
    ui.solid_brush = look_up<solid_brush_fn>(gdi32, "CreateSolidBrush");
    ui.delete_object = look_up<delete_object_fn>(gdi32, "DeleteObject");
    ui.select_object = look_up<select_object_fn>(gdi32, "SelectObject");
    ui.set_bk_mode = look_up<set_bk_mode_fn>(gdi32, "SetBkMode");
    ui.create_font = look_up<create_font_fn>(gdi32, "CreateFontW");
    ui.dib_to_device = look_up<dib_to_device_fn>(gdi32, "SetDIBitsToDevice");
    void* const* entry = reinterpret_cast<void* const*>(&ui);
    for (std::size_t i = 0; i < sizeof ui / sizeof(void*); ++i) {
        if (entry[i] == nullptr) return false;
    }
    return true;
}

constexpr COLORREF background_colour = RGB(255, 255, 255);
constexpr int margin = 16;
constexpr int bar_height = 14;
constexpr int icon_size = 32;
constexpr int plain_width = 420;
constexpr int splash_min_width = 240;

int client_width = 0, client_height = 0;
RECT bar_rect;  // the bar, inside the client area
HICON large_icon = nullptr, small_icon = nullptr;
HFONT name_font = nullptr;
HBRUSH background_brush = nullptr, done_brush = nullptr, rest_brush = nullptr;

// Decodes the splash picture with the system's imaging component into splash_pixels, its
// transparent parts laid over the background. False, with nothing kept, on any failure.
bool decode_splash() {
    using co_initialize_fn = HRESULT(WINAPI*)(LPVOID, DWORD);
    using co_create_fn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
    using co_uninitialize_fn = void(WINAPI*)();
    HMODULE ole32 = load_system_library(L"ole32.dll");
    auto co_initialize = look_up<co_initialize_fn>(ole32, "CoInitializeEx");
    auto co_create = look_up<co_create_fn>(ole32, "CoCreateInstance");
    auto co_uninitialize = look_up<co_uninitialize_fn>(ole32, "CoUninitialize");
    if (co_initialize == nullptr || co_create == nullptr || co_uninitialize == nullptr)
        return false;
    if (FAILED(co_initialize(nullptr, COINIT_APARTMENTTHREADED))) return false;
    IWICImagingFactory* factory = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    UINT width = 0, height = 0;
    const UINT stride = splash_width * 4;
    const UINT bytes = stride * splash_height;
    void* pixels = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    bool decoded =
        pixels != nullptr &&
        SUCCEEDED(co_create(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                            IID_IWICImagingFactory, reinterpret_cast<void**>(&factory))) &&
        SUCCEEDED(factory->CreateStream(&stream)) &&
        SUCCEEDED(
            stream->InitializeFromMemory(const_cast<BYTE*>(splash_file), splash_file_bytes)) &&
        SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand,
                                                   &decoder)) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) &&
        SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
        SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppBGRA,
                                        WICBitmapDitherTypeNone, nullptr, 0.0,
                                        WICBitmapPaletteTypeCustom)) &&
        SUCCEEDED(converter->GetSize(&width, &height)) && width == splash_width &&
        height == splash_height &&
        SUCCEEDED(
            converter->CopyPixels(nullptr /* all */, stride, bytes, static_cast<BYTE*>(pixels)));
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
    // Straight alpha over the white background.
    auto* p = static_cast<unsigned char*>(pixels);
    for (UINT i = 0; i < bytes; i += 4) {
        unsigned alpha = p[i + 3];
        for (int c = 0; c < 3; ++c)
            p[i + c] = static_cast<unsigned char>((p[i + c] * alpha + 255 * (255 - alpha)) / 255);
        p[i + 3] = 0;
    }
    splash_pixels = pixels;
    return true;
}

// The results of the drawing calls are not examined: a part that could not be drawn is a part
// the user does not see, and the next update draws it again.
void paint(HWND window) {
    PAINTSTRUCT paint_info;
    HDC dc = ui.begin_paint(window, &paint_info);
    if (dc == nullptr) return;
    RECT all{0, 0, client_width, client_height};
    if (splash_pixels != nullptr) {
        RECT below{0, static_cast<LONG>(splash_height), client_width, client_height};
        ui.fill_rect(dc, &below, background_brush);
        RECT left{0, 0, (client_width - static_cast<LONG>(splash_width)) / 2,
                  static_cast<LONG>(splash_height)};
        RECT right{left.right + static_cast<LONG>(splash_width), 0, client_width,
                   static_cast<LONG>(splash_height)};
        ui.fill_rect(dc, &left, background_brush);
        ui.fill_rect(dc, &right, background_brush);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = static_cast<LONG>(splash_width);
        info.bmiHeader.biHeight = -static_cast<LONG>(splash_height);  // top-down rows
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        ui.dib_to_device(dc, left.right, 0, splash_width, splash_height, 0, 0, 0, splash_height,
                         splash_pixels, &info, DIB_RGB_COLORS);
    } else {
        ui.fill_rect(dc, &all, background_brush);
        if (large_icon != nullptr) {
            ui.draw_icon(dc, margin, margin, large_icon, icon_size, icon_size, 0, nullptr,
                         DI_NORMAL);
        }
        RECT text{margin + icon_size + 12, margin, client_width - margin, margin + icon_size};
        HGDIOBJ old_font = name_font != nullptr ? ui.select_object(dc, name_font) : nullptr;
        ui.set_bk_mode(dc, TRANSPARENT);
        ui.draw_text(dc, app_name, -1, &text,
                     DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
        if (old_font != nullptr) ui.select_object(dc, old_font);
    }
    int permille = shown_permille < 0 ? 0 : shown_permille;
    LONG done_right = bar_rect.left + (bar_rect.right - bar_rect.left) * permille / 1000;
    RECT done{bar_rect.left, bar_rect.top, done_right, bar_rect.bottom};
    RECT rest{done_right, bar_rect.top, bar_rect.right, bar_rect.bottom};
    if (done.right > done.left) ui.fill_rect(dc, &done, done_brush);
    if (rest.right > rest.left) ui.fill_rect(dc, &rest, rest_brush);
    ui.end_paint(window, &paint_info);
}

LRESULT CALLBACK progress_window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_PAINT:
            paint(window);
            return 0;
        case WM_ERASEBKGND:
            return 1;  // paint covers the whole client area
        case WM_CLOSE:
            return 0;  // nothing to close by hand: it goes when the application starts
        default:
            return ui.default_window_proc(window, message, w, l);
    }
}

HWND make_window() {
    if (!look_up_ui()) return nullptr;
    find_app_name();
    if (splash_format != splash_format_none && !decode_splash()) splash_format = splash_format_none;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The executable's icon (group 1, the launcher's or the application's: packer/resources.h).
    large_icon = static_cast<HICON>(ui.load_image(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                  ui.system_metrics(SM_CXICON),
                                                  ui.system_metrics(SM_CYICON), 0));
    small_icon = static_cast<HICON>(ui.load_image(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                  ui.system_metrics(SM_CXSMICON),
                                                  ui.system_metrics(SM_CYSMICON), 0));
    name_font = ui.create_font(-18, 0, 0, 0, FW_SEMIBOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                               OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                               DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
    background_brush = ui.solid_brush(background_colour);
    done_brush = ui.solid_brush(progress_bar_done_colour);
    rest_brush = ui.solid_brush(progress_bar_rest_colour);
    if (background_brush == nullptr || done_brush == nullptr || rest_brush == nullptr)
        return nullptr;
    if (splash_pixels != nullptr) {
        client_width = static_cast<int>(splash_width) < splash_min_width
                           ? splash_min_width
                           : static_cast<int>(splash_width);
        bar_rect = {margin / 2, static_cast<LONG>(splash_height) + margin / 2,
                    client_width - margin / 2,
                    static_cast<LONG>(splash_height) + margin / 2 + bar_height};
        client_height = bar_rect.bottom + margin / 2;
    } else {
        client_width = plain_width;
        bar_rect = {margin, margin + icon_size + 12, client_width - margin,
                    margin + icon_size + 12 + bar_height};
        client_height = bar_rect.bottom + margin;
    }
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = progress_window_proc;
    window_class.hInstance = instance;
    window_class.hIcon = large_icon;
    window_class.hIconSm = small_icon;
    window_class.lpszClassName = progress_window_class;
    if (ui.register_class(&window_class) == 0) return nullptr;
    // A popup with a thin border (no caption, nothing to click), titled with the application's
    // name, in the middle of the primary screen. An unowned window that is no tool window has
    // its taskbar entry, with the class's icon, without WS_EX_APPWINDOW. That style, a caption
    // or activation (show_window) would also make Wine's X11 driver hand the window to a window
    // manager and wait for it to take the window away again when it is hidden: 2 seconds on a
    // display without one (seen under Xvfb), during which run_code would wait for it to go.
    const int width = client_width + 2, height = client_height + 2;
    const int x = (ui.system_metrics(SM_CXSCREEN) - width) / 2;
    const int y = (ui.system_metrics(SM_CYSCREEN) - height) / 2;
    return ui.create_window(0 /* no extended style */, progress_window_class, app_name,
                            WS_POPUP | WS_BORDER, x < 0 ? 0 : x, y < 0 ? 0 : y, width, height,
                            nullptr, nullptr, instance, nullptr);
}

void show_window() {
    window_state expected = window_state::waiting;
    if (!window_progress.compare_exchange_strong(expected, window_state::making)) return;
    auto window = static_cast<HWND>(
        make_window_without_standard_handles([] { return static_cast<void*>(make_window()); }));
    window_progress.store(window_state::settled);
    SetEvent(window_settled);
    if (window == nullptr) return;
    shown_permille = permille_done();
    // Shown without taking the focus from where the user is (see make_window for Wine).
    ui.show_window(window, SW_SHOWNOACTIVATE);
    ULONGLONG unpacked_at = 0;
    for (;;) {
        DWORD woke = ui.wait_messages(1, &close_event, FALSE, progress_update_ms, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
        MSG message;
        while (ui.peek_message(&message, nullptr, 0, 0, PM_REMOVE)) ui.dispatch_message(&message);
        int permille = permille_done();
        if (permille != shown_permille) {
            shown_permille = permille;
            ui.invalidate_rect(window, &bar_rect, FALSE);
        }
        if (permille == 1000) {
            if (unpacked_at == 0) unpacked_at = GetTickCount64();
            if (GetTickCount64() - unpacked_at > progress_close_limit_ms) break;
        }
    }
    // The application may bring its own window to the front once this one is gone. This and
    // DestroyWindow are not examined: the window goes with the process at the latest.
    ui.allow_foreground(ASFW_ANY);
    ui.destroy_window(window);
}

DWORD WINAPI run_progress(void*) {
    HANDLE early[2] = {unpacked_event, close_event};
    if (WaitForMultipleObjects(2, early, FALSE, progress_delay_ms) == WAIT_TIMEOUT) {
        if (console_line) {
            show_console_line();
        } else {
            show_window();
        }
    }
    // Not examined: a child that is not told waits progress_closed_wait_ms and goes on.
    SetEvent(closed_event);
    return 0;
}

void end_at_exit() { progress_end(); }

}  // namespace

int progress_permille(std::uint64_t bytes_done, std::uint64_t bytes_total, std::uint64_t files_done,
                      std::uint64_t files_total) {
    // Bounded so that the sums below can't overflow: 2^48 bytes, 2^32 files.
    if (bytes_total > (std::uint64_t{1} << 48) || files_total > 0xFFFFFFFFu) files_total = 0;
    if (bytes_done > bytes_total) bytes_done = bytes_total;
    if (files_done > files_total) files_done = files_total;
    std::uint64_t total = bytes_total + files_total * progress_file_weight_bytes;
    std::uint64_t done = bytes_done + files_done * progress_file_weight_bytes;
    if (total == 0 || done >= total) return 1000;
    return static_cast<int>(done * 1000 / total);
}

void progress_begin() {
    if (!progress_requested()) return;
    if (progress_thread != nullptr) {
        unpacked_bytes.store(0, std::memory_order_relaxed);
        unpacked_files.store(0, std::memory_order_relaxed);
        return;
    }
    if (!read_progress_resource()) return;
    console_line = own_image_is_console();
    std::swprintf(close_event_name, event_name_capacity, L"Local\\torvel-progress-%lu",
                  static_cast<unsigned long>(GetCurrentProcessId()));
    std::swprintf(closed_event_name, event_name_capacity, L"%ls-closed", close_event_name);
    close_event = CreateEventW(nullptr, TRUE /* manual reset */, FALSE, close_event_name);
    closed_event = CreateEventW(nullptr, TRUE /* manual reset */, FALSE, closed_event_name);
    unpacked_event = CreateEventW(nullptr, TRUE /* manual reset */, FALSE, nullptr /* unnamed */);
    window_settled = CreateEventW(nullptr, TRUE /* manual reset */, FALSE, nullptr /* unnamed */);
    if (close_event == nullptr || closed_event == nullptr || unpacked_event == nullptr ||
        window_settled == nullptr) {
        return;
    }
    if (!env_set("TORVEL_PROGRESS_EVENT", close_event_name)) return;
    progress_thread =
        CreateThread(nullptr /* not inheritable */, 64 * 1024 /* stack reserve */, run_progress,
                     nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr /* id */);
    // Its result is not examined: without the handler a fatal report's exit still ends the
    // process, with the window gone with it.
    if (progress_thread != nullptr) std::atexit(end_at_exit);
}

namespace {

// No window is begun from now on; one being made exists, or its thread has given up, when
// this returns (bounded: a system that hangs in making it lets the run go on).
void settle_window() {
    window_state expected = window_state::waiting;
    if (!window_progress.compare_exchange_strong(expected, window_state::settled) &&
        expected == window_state::making) {
        WaitForSingleObject(window_settled, 5000);
    }
}

}  // namespace

void progress_unpacked() {
    if (progress_thread == nullptr) return;
    SetEvent(unpacked_event);
    // The line is gone before anything else writes to the console.
    if (console_line) WaitForSingleObject(closed_event, progress_closed_wait_ms);
    settle_window();
}

void progress_close_before_entry() {
    if (!progress_requested() || progress_closed_by_app()) return;
    const wchar_t* name = env_get("TORVEL_PROGRESS_EVENT");
    if (name == nullptr || std::wcslen(name) + 8 >= event_name_capacity) return;
    wchar_t closed_name[event_name_capacity];
    std::swprintf(closed_name, event_name_capacity, L"%ls-closed", name);
    HANDLE close = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
    if (close == nullptr) return;  // no run shows progress under that name any more
    HANDLE closed = OpenEventW(SYNCHRONIZE, FALSE, closed_name);
    // Not examined: a window that is not told closes at its time limit or the run's end.
    SetEvent(close);
    CloseHandle(close);
    if (closed != nullptr) {
        WaitForSingleObject(closed, progress_closed_wait_ms);
        CloseHandle(closed);
    }
}

void progress_end() {
    if (progress_thread == nullptr) return;
    settle_window();
    SetEvent(close_event);
    // Bounded: a thread caught in the system's start of a window still lets the run end.
    WaitForSingleObject(progress_thread, 5000);
}
