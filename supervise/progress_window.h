// The progress window: a small popup with the application's icon and name, or the splash
// picture, above a bar of what is written (see supervise/progress.h for when it shows and how
// it closes). The progress thread alone calls these, after the delay; the window's entry points
// (user32 and gdi32, looked up here, never imported), its layout and what it draws are private
// to progress_window.cpp, written by make_progress_window and read by the window's procedure on
// the same thread.
#pragma once

#include <windows.h>

#include <cstdint>

// The splash picture as the packer wrote it inside the executable's resources (file null:
// none), and the size the packer checked it has.
struct progress_picture {
    const unsigned char* file;
    DWORD file_bytes;
    std::uint32_t width, height;
};

// Makes the window, not yet shown: looks up user32's and gdi32's entry points, then asks
// find_name for the application's name, and decodes the picture (supervise/splash_picture.h);
// a picture that can't be decoded leaves the icon and the name instead. Null when anything else
// fails (no user32, no desktop): the run goes on without a window.
HWND make_progress_window(const progress_picture& picture, const wchar_t* (*find_name)());

// Shows window without taking the focus, and moves its bar to permille_done() every
// progress_update_ms until close_event is signalled, or progress_close_limit_ms after the bar
// is full; then lets the application come to the front and destroys the window.
void run_progress_window(HWND window, HANDLE close_event, int (*permille_done)());
