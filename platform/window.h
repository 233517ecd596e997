// The download window: one top-level window of controls placed by
// rectangles and addressed by id, a repeating timer, and an event wait.
// Rectangles are pixels of a 96-DPI display: Windows lays them out, and the
// font, at the DPI of the window's monitor, again when that changes; GTK
// lays them out unscaled.
//
// Main thread only, after `start_platform_services`, but for `window_wake`.
// Without a display every operation does nothing and `window_wait_event`
// reports a close request, so a run without a desktop ends instead of
// hanging.
#ifndef UPDATER_PLATFORM_WINDOW_H_
#define UPDATER_PLATFORM_WINDOW_H_

#include <string>

struct WindowRect {
  int x, y, width, height;
};

enum WindowEventKind {
  kWindowEventTimer,  // `timer_id` says which timer
  kWindowEventClose,  // the desktop asked the window to close; it stays open
  kWindowEventWake,   // `window_wake` was called
};

struct WindowEvent {
  WindowEventKind kind;
  int timer_id;
};

// Opens the window with `title`, maximized and activated, with a title bar
// but no window menu, no minimize or maximize buttons and no sizing border.
// The desktop's close request (its close shortcut, its task bar, the close
// button a window manager may show) arrives as kWindowEventClose. Once per
// run.
//
// Keys: Tab and Shift+Tab move the focus through the buttons and fields in
// creation order, wrapping at both ends; Space activates the focused button.
// Return, Enter, Escape and Ctrl+Tab do nothing, and the arrow keys never
// move the focus; in a field they move the caret.
void window_open(const std::string& title);

// Controls, created in focus order. A label and a read-only field may share
// a rectangle: the label created just before the field is drawn dimmed at
// the field's right end, over it, and the field's own text stays to the
// left of the label, scrolling when it is longer. The field takes that
// label's text as its accessible name and tooltip.
void window_add_progress_bar(int id, WindowRect rect, int range_max);
void window_add_button(int id, WindowRect rect, const std::string& text);
void window_add_label(int id, WindowRect rect, const std::string& text);
void window_add_field(int id, WindowRect rect, const std::string& text);

// Calls `handler` on the main thread, from inside `window_wait_event`, when
// button `id` is activated (a click, or Space while it has the focus).
void window_bind_click(int id, void (*handler)());

void window_focus(int id);

// A repeating timer; its events carry `timer_id`.
void window_add_timer(int timer_id, int interval_ms);

// Runs the toolkit until a timer fires, a close request arrives or a wake
// comes, and says which. Blocks without a time limit.
WindowEvent window_wait_event();

// Makes `window_wait_event` report kWindowEventWake soon, so that news from
// another thread is handled at once rather than at the next tick. Any
// thread, at any time of the run: before the window opens, while a message
// box is up, without a display (then nothing comes of it). A wake is never
// lost, but wakes that come before the wait reports one may be reported as
// one, and one may come without news: the waiting side looks for itself.
// Never blocks; no failure to report.
void window_wake();

// The bar's value, shown at the nearer end of its range when outside it.
void window_set_progress(int id, int value);
// Moves the bar in activity mode, for a length nobody knows.
void window_pulse_progress(int id);

void window_set_text(int id, const std::string& text);

#endif  // UPDATER_PLATFORM_WINDOW_H_
