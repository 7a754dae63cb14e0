#include "packer/interrupt.h"

#include <csignal>

#include "packer/errors.h"

namespace torvel {
namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_signal(int) { interrupted = 1; }

}  // namespace

void install_interrupt_handlers() {
#if defined(_WIN32)
  // The C runtime turns Ctrl-C and Ctrl-Break into these signals.
  std::signal(SIGINT, on_signal);
  std::signal(SIGBREAK, on_signal);
#else
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
#endif
}

void throw_if_interrupted() {
  if (interrupted) throw io_error("interrupted");
}

}  // namespace torvel
