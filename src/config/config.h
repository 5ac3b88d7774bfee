// The program's settings, loaded once from "config.json" in the working
// directory.
#pragma once

#include <string>

#include "base/error.h"

namespace config {

// Filled by ReadConfig on success; empty until then.
extern std::string Token;
extern std::string BotPrefix;

// Loads "config.json", fills Token and BotPrefix and prints the report
// ("BotPrefix: <prefix>" and "Config loaded") on standard output. On failure
// nothing is printed and nothing is changed; the error's text is one of
// "open config.json: <system message>", "read config.json: <system message>",
// "EOF", "unexpected EOF", a syntax message "invalid character ..." or a
// type mismatch "json: cannot unmarshal ...".
base::Status ReadConfig();

}  // namespace config
