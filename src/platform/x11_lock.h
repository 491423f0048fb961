// The writing-phase grab on X11: keyboard and pointer of every seat held by one
// window of the shell, watched and taken back while the phase lasts. Used only by
// the GTK backend; the X11 headers stay inside x11_lock.cpp.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"

namespace platform::x11 {

class Lock {
 public:
  // `lost` runs on the main thread, once per grab, when the grab is gone for good.
  explicit Lock(std::function<void(const std::string&)> lost);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  static bool available();
  common::Status begin(GtkWidget* window);
  void end();
  GtkWidget* window() const { return window_; }

 private:
  struct SavedAction;

  common::Status grab_seats(GdkSeatCapabilities what);
  void look(const char* why);
  void restore();
  void take_focus();
  void lose(const std::string& why);
  void regrab_now(const char* why);
  void on_holder_gone(GtkWidget* w);
  void watch_keymaps();
  void keymap_changed();
  bool own_grab_elsewhere() const;
  bool button_down() const;
  bool focus_foreign() const;
  void follow_focus();
  void hold_with(GtkWidget* w);
  void hand_back(const char* why);
  void keep_on_top();
  void soon(const char* why, unsigned ms);
  void strip_break_actions(const char* why);
  void restore_break_actions();
  void report_masters();
  void drag_let_go(GdkDragContext* context);
  void forget_drag();

  static gboolean on_grab_broken(GtkWidget*, GdkEventGrabBroken*, gpointer);
  static gboolean on_window_event(GtkWidget*, GdkEvent*, gpointer);
  static void on_drag_begin(GtkWidget*, GdkDragContext*, gpointer);
  static void on_drag_done(GtkWidget*, GdkDragContext*, gpointer);
  static gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer);
  static void on_popup_gone(GtkWidget*, gpointer);
  static void on_seat_added(GdkDisplay*, GdkSeat*, gpointer);
  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data);

  std::function<void(const std::string&)> lost_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkWidget* holder_ = nullptr;  // the shell's window holding the grab: the locked one, or the one with the focus
  guint tick_ = 0;
  bool lost_now_ = false;
  bool in_drag_ = false;  // a drag from the locked window's view is under way
  GdkDragContext* drag_ = nullptr;  // that drag, until the toolkit has let go of its seat
  GdkWindow* drag_window_ = nullptr;  // the window that drag grabbed the seat with
  std::int64_t handed_back_us_ = 0;  // when a closing dialog gave the grab back to the locked window
  std::int64_t lost_since_us_ = 0;
  std::string lost_why_;
  std::vector<SavedAction> saved_;
  std::vector<std::pair<GtkWidget*, gulong>> popup_handlers_;
  int xkb_event_ = -1;         // the first event code of the keyboard extension, or -1
  bool keymap_filter_ = false;  // on_x_event is installed
  guint strip_pending_ = 0;     // a strip after a keyboard-map change is queued
  std::map<unsigned long, std::int64_t> pushed_;  // other clients' windows pushed below, and when
};

}  // namespace platform::x11
