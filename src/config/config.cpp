#include "config/config.h"

namespace config {
std::string Token;
std::string BotPrefix;
base::Status ReadConfig() { return base::Error("not yet"); }
}  // namespace config
