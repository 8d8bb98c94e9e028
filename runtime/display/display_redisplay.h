// The redisplay timer. It runs only while something waits to be shown: a
// tick posts a redisplay and re-arms itself after one period when a new
// frame, a render command, a full-screen or redraw request or a wake is
// waiting; otherwise it stops. display_redisplay_wake (the frame builder, a
// reshape, an expose) starts it again, no sooner than one period after the
// last redisplay it posted, so redisplays never come faster than
// display_rate. Start-up arms it first after 8 ms.
//
// Threads: the timer callback runs on the window thread; the wakes come
// from any thread (its words are atomic).
#pragma once

#include <cstdint>

// The timer callback (window thread).
void on_glut_redisplay_timer(int value);

// The period: max(1, trunc(1000 / rate)) ms.
int32_t display_timer_period(double rate);
// Any thread.
void display_redisplay_wake();
// The frame builder after every build or skip (event or program thread):
// wakes the timer for a built frame, or for a new serial when render
// commands wait for it.
void display_frame_serial_advanced(bool built);
// True when a tick would post a redisplay now (clears the wake). Window thread.
bool display_redisplay_work_waiting();

// True while the timer is armed (tests).
bool display_redisplay_armed();

// Back to the start: armed (start-up arms the timer), no wake, no redisplay
// posted yet.
void display_redisplay_reset();
