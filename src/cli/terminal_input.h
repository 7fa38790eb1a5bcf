// Words for a user whose terminal a command is about to read.
#pragma once

namespace tovik::cli {

// `dock start` without --request-file reads its request from standard
// input. When that is a terminal, this says so on standard error, with the
// keys that end the input, so that the wait does not look like a hang.
// Piped input gets no word.
void note_request_from_terminal();

}  // namespace tovik::cli
