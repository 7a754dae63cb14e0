/*
 * Draws a splash or icon-and-name panel with a progress bar, calling user32 and gdi32 through
 * pointers found at run time. make_progress_window fills that table first, then the name, picture,
 * brushes and layout, and creates the window last, because creating it already sends messages to
 * progress_window_proc. run_progress_window then shows it and loops: it dispatches messages, polls
 * the caller's count and invalidates the bar, which brings control back to paint through WM_PAINT.
 * The state is plain globals without locks, so both functions must be called on one thread, in
 * that order.
 */
#include "supervise/progress_window.h"

#include <windows.h>

#include <cstdint>

#include "base/system_library.h"
#include "payload/attached_data_format.h"
#include "supervise/splash_picture.h"

namespace {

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

// Holds nothing but function pointers, because look_up_ui walks it as an array of pointers; a
// member of another kind would break that check. As a global it starts out all null, so a member
// added here without a look-up makes look_up_ui return false and no window appears.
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

// Fills the whole table or reports false. A single missing entry point is enough to give up the
// window, so the other functions call through ui without testing a pointer.
bool look_up_ui() {
    HMODULE user32 = load_user32();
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
    // Checks the pointers by position instead of by name, so the loop needs no change when a
    // member is added; the size of the struct gives the count.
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
// A narrower picture is centred in a window of this width, which keeps the bar at least 240 - 16 =
// 224 pixels long.
constexpr int splash_min_width = 240;

// What the window shows: the application's name, the decoded splash picture (32-bit BGRA rows
// top-down, composed over the background; null: none) and its size, and the bar's position.
const wchar_t* app_name = L"";
// Non-null selects the splash layout, both when make_progress_window computes the sizes and when
// paint draws, so it must not change between the two.
void* splash_pixels = nullptr;
std::uint32_t splash_width = 0, splash_height = 0;
// The value paint draws, kept apart from the live count so that the loop can tell whether the bar
// has to move. It is -1 until run_progress_window sets it, and paint takes a negative value as 0.
int shown_permille = -1;

// In pixels, set once before the window is created; nothing here recomputes the layout afterwards.
int client_width = 0, client_height = 0;
RECT bar_rect;  // the bar, inside the client area
HICON large_icon = nullptr, small_icon = nullptr;
HFONT name_font = nullptr;
HBRUSH background_brush = nullptr, done_brush = nullptr, rest_brush = nullptr;

// The results of the drawing calls are not examined: a part that could not be drawn is a part
// the user does not see, and the next update draws it again.
void paint(HWND window) {
    PAINTSTRUCT paint_info;
    HDC dc = ui.begin_paint(window, &paint_info);
    if (dc == nullptr) return;
    RECT all{0, 0, client_width, client_height};
    if (splash_pixels != nullptr) {
        // Since WM_ERASEBKGND erases nothing, these three rectangles and the picture must cover
        // the client area between them. They go around the picture instead of under it, so it does
        // not flicker. A picture 200 wide in a client area of 240 has left from 0 to 20 and right
        // from 220 to 240.
        RECT below{0, static_cast<LONG>(splash_height), client_width, client_height};
        ui.fill_rect(dc, &below, background_brush);
        RECT left{0, 0, (client_width - static_cast<LONG>(splash_width)) / 2,
                  static_cast<LONG>(splash_height)};
        // Starts where the picture ends instead of repeating the left width: with a picture 201
        // wide in 240, left is 19 pixels and right takes the remaining 20.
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
        // Copies all rows pixel for pixel, without scaling; the source size is therefore the same
        // as the target size.
        ui.dib_to_device(dc, left.right, 0, splash_width, splash_height, 0, 0, 0, splash_height,
                         splash_pixels, &info, DIB_RGB_COLORS);
    } else {
        ui.fill_rect(dc, &all, background_brush);
        if (large_icon != nullptr) {
            ui.draw_icon(dc, margin, margin, large_icon, icon_size, icon_size, 0, nullptr,
                         DI_NORMAL);
        }
        // The box is as high as the icon and starts 12 pixels to its right (16 + 32 + 12 = 60), so
        // the vertically centred name lines up with the icon's middle. A name too long for it ends
        // in an ellipsis, and an ampersand is drawn as it is.
        RECT text{margin + icon_size + 12, margin, client_width - margin, margin + icon_size};
        // Without a font of its own the name is drawn in the one the device context already has.
        // The previous font is selected again before end_paint gives the context back.
        HGDIOBJ old_font = name_font != nullptr ? ui.select_object(dc, name_font) : nullptr;
        ui.set_bk_mode(dc, TRANSPARENT);
        ui.draw_text(dc, app_name, -1, &text,
                     DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
        if (old_font != nullptr) ui.select_object(dc, old_font);
    }
    int permille = shown_permille < 0 ? 0 : shown_permille;
    // Splits the bar at one shared edge, so the two parts neither overlap nor leave a gap. In the
    // plain layout the bar runs from 16 to 404: at 500 permille the edge is 16 + 388 * 500 / 1000
    // = 210. At 0 or 1000 one part is empty and is skipped.
    LONG done_right = bar_rect.left + (bar_rect.right - bar_rect.left) * permille / 1000;
    RECT done{bar_rect.left, bar_rect.top, done_right, bar_rect.bottom};
    RECT rest{done_right, bar_rect.top, bar_rect.right, bar_rect.bottom};
    if (done.right > done.left) ui.fill_rect(dc, &done, done_brush);
    if (rest.right > rest.left) ui.fill_rect(dc, &rest, rest_brush);
    ui.end_paint(window, &paint_info);
}

// Runs on the window's own thread, first from within create_window and later from
// dispatch_message, which is why it can read the globals without a lock.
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

}  // namespace

HWND make_progress_window(const progress_picture& picture, const wchar_t* (*find_name)()) {
    if (!look_up_ui()) return nullptr;
    // Only the pointer is kept, and paint reads it at each full redraw: the string find_name
    // returns must stay valid and unchanged as long as the window exists.
    app_name = find_name();
    if (picture.file != nullptr &&
        decode_splash_picture(picture.file, picture.file_bytes, picture.width, picture.height,
                              &splash_pixels)) {
        // The size is taken over only after a successful decoding.
        splash_width = picture.width;
        splash_height = picture.height;
    }
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The executable's icon (group 1, the launcher's or the application's: packer/resources.h).
    large_icon = static_cast<HICON>(ui.load_image(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                  ui.system_metrics(SM_CXICON),
                                                  ui.system_metrics(SM_CYICON), 0));
    small_icon = static_cast<HICON>(ui.load_image(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                  ui.system_metrics(SM_CXSMICON),
                                                  ui.system_metrics(SM_CYSMICON), 0));
    // The negative height asks for characters 18 pixels high, not counting the extra space of the
    // line.
    name_font = ui.create_font(-18, 0, 0, 0, FW_SEMIBOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                               OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                               DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
    background_brush = ui.solid_brush(background_colour);
    done_brush = ui.solid_brush(progress_bar_done_colour);
    rest_brush = ui.solid_brush(progress_bar_rest_colour);
    // Unlike the icons and the font, the brushes are used by paint without a test, so a missing
    // one gives up the window.
    if (background_brush == nullptr || done_brush == nullptr || rest_brush == nullptr)
        return nullptr;
    if (splash_pixels != nullptr) {
        client_width = static_cast<int>(splash_width) < splash_min_width
                           ? splash_min_width
                           : static_cast<int>(splash_width);
        // Half margins here, as the picture reaches the window's edge: for a picture 300 by 200
        // the bar spans 8 to 292 across and 208 to 222 down, and the client area is 230 high.
        bar_rect = {margin / 2, static_cast<LONG>(splash_height) + margin / 2,
                    client_width - margin / 2,
                    static_cast<LONG>(splash_height) + margin / 2 + bar_height};
        client_height = bar_rect.bottom + margin / 2;
    } else {
        client_width = plain_width;
        // The bar lies 12 pixels below the icon: 16 + 32 + 12 = 60 down to 74, which makes the
        // client area 90 high.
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
    // Registering fails when the class already exists, so a second call in the same process gets
    // null from here.
    if (ui.register_class(&window_class) == 0) return nullptr;
    // A popup with a thin border (no caption, nothing to click), titled with the application's
    // name, in the middle of the primary screen. An unowned window that is no tool window has
    // its taskbar entry, with the class's icon, without WS_EX_APPWINDOW. That style, a caption
    // or activation (show_window) would also make Wine's X11 driver hand the window to a window
    // manager and wait for it to take the window away again when it is hidden: 2 seconds on a
    // display without one (seen under Xvfb), during which run_code would wait for it to go.
    const int width = client_width + 2, height = client_height + 2;
    // The extra 2 is the border, one pixel on each side. The plain window is 422 wide, so on a
    // screen 1920 wide it starts at (1920 - 422) / 2 = 749.
    const int x = (ui.system_metrics(SM_CXSCREEN) - width) / 2;
    const int y = (ui.system_metrics(SM_CYSCREEN) - height) / 2;
    // A picture larger than the screen gives a negative position; 0 keeps its top left corner
    // visible.
    return ui.create_window(0 /* no extended style */, progress_window_class, app_name,
                            WS_POPUP | WS_BORDER, x < 0 ? 0 : x, y < 0 ? 0 : y, width, height,
                            nullptr, nullptr, instance, nullptr);
}

// Must run on the thread that made the window, since messages are delivered to that thread's queue
// and only it can destroy the window.
void run_progress_window(HWND window, HANDLE close_event, int (*permille_done)()) {
    // Set before the window is shown, so that the first painting already has the current position.
    shown_permille = permille_done();
    // Shown without taking the focus from where the user is (see make_progress_window for Wine).
    ui.show_window(window, SW_SHOWNOACTIVATE);
    // 0 means the bar has not been seen full yet.
    ULONGLONG unpacked_at = 0;
    for (;;) {
        // Returns for the event, for a message or after the update interval, whichever comes
        // first. A failed wait ends the loop too, as it would otherwise return at once every time
        // and spin.
        DWORD woke = ui.wait_messages(1, &close_event, FALSE, progress_update_ms, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
        MSG message;
        while (ui.peek_message(&message, nullptr, 0, 0, PM_REMOVE)) ui.dispatch_message(&message);
        int permille = permille_done();
        if (permille != shown_permille) {
            shown_permille = permille;
            // Only the bar is marked for repainting, so the drawing is clipped to it and the name
            // or picture stays untouched. The resulting WM_PAINT wakes the next wait.
            ui.invalidate_rect(window, &bar_rect, FALSE);
        }
        if (permille == 1000) {
            // The limit counts from the first pass that sees the full bar, and is checked at least
            // once per update interval even when no message arrives.
            if (unpacked_at == 0) unpacked_at = GetTickCount64();
            if (GetTickCount64() - unpacked_at > progress_close_limit_ms) break;
        }
    }
    // The application may bring its own window to the front once this one is gone. This and
    // DestroyWindow are not examined: the window goes with the process at the latest.
    ui.allow_foreground(ASFW_ANY);
    ui.destroy_window(window);
}
