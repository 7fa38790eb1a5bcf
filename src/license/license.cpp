/*
 * Copies the notices into one string, so that a single write's status covers everything printed.
 */
#include "license/license.h"

#include <string>

#include "platform/console.h"

namespace tovik::license {

Status print_notices() {
    std::string text = "Powered by open-source software:\n";
    text += notices_text;
    text += "\n";
    return platform::write_stdout(text);
}

}  // namespace tovik::license
