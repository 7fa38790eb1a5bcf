#include "cli/terminal_input.h"

#include <string>

#include "platform/console.h"

namespace tovik::cli {

void note_request_from_terminal() {
    if (!platform::stdin_is_terminal()) return;
    // Only a note: a terminal that takes no text changes nothing of the run.
    (void)platform::write_stderr("Reading the LaunchShipRequest JSON from standard input; end it with " +
                                 std::string(platform::end_of_input_keys()) +
                                 " (or give it with --request-file FILE).\n");
}

}  // namespace tovik::cli
