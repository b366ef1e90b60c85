// The two stdio threads of the process.
//
// The stdin reader reads bounded, decoded lines from standard input through an 8192-byte
// buffer and sends one Input per line on the input channel; a read error counts as the end
// of input, and Eof is always its last item. It runs detached: at exit it may still be
// blocked on standard input.
// The stdout writer takes events from the event channel, writes each as one JSON line and
// flushes it; when standard output is gone it stops silently. It ends when the channel is
// closed and drained.
#pragma once

#include <thread>

#include "protocol/event.hpp"
#include "protocol/input.hpp"
#include "util/channel.hpp"

namespace varnel {

void start_stdin_reader(int fd, Sender<Input> input);
std::thread start_stdout_writer(int fd, Receiver<Event> events);

}  // namespace varnel
