// The operator's side of the console: keyboard polling and what each key
// does (scroll-back, the history of typed lines, help screen, hang-up,
// program escapes, video toggle, shutdown), and the pieces of the channel
// logic it shares with console.cc.
#pragma once

#include <cstdint>

// console_keys.cc
void take_pending_special_key();
void run_wake_check();
int take_queued_key();
void clear_console_history();
void add_key_to_history(int key);
void draw_history_line();
void resize_console_screen();

// console.cc
void redraw_channel(int channel);
void draw_status_bar(int channel);
void leave_scroll_back();
void scroll_back(int key);
void recompute_channel_positions();
