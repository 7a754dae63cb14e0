// Ctrl-C and termination requests while packing (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl-C
// and Ctrl-Break): the handlers only set a flag; the packer checks it between chunks and
// unwinds with io_error, so that its temporaries are removed.
#pragma once

namespace torvel {

void install_interrupt_handlers();
// Throws io_error("interrupted") once SIGINT, SIGTERM or SIGHUP has arrived.
void throw_if_interrupted();

}  // namespace torvel
