// Ctrl-C and termination requests while packing: the handlers only set a flag; the packer
// checks it between chunks and unwinds with io_error, so that its temporaries are removed.
// (The linker, in the same process group, gets the signal itself and fails.)
#pragma once

namespace torvel {

void install_interrupt_handlers();
// Throws io_error("interrupted") once SIGINT, SIGTERM or SIGHUP has arrived.
void throw_if_interrupted();

}  // namespace torvel
