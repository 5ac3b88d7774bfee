// The configuration loader on arbitrary file contents: it must either load
// or return an error, never crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Work in a private folder: the loader reads ./config.json.
  char tmpl[] = "/tmp/replybot-config-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) std::abort();
  // The report goes to standard output; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen("config.json", "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  config::Token.clear();
  config::BotPrefix.clear();
  base::Status err = config::ReadConfig();
  if (!err.ok() && (!config::Token.empty() || !config::BotPrefix.empty())) std::abort();  // nothing stored on failure
  return 0;
}
